// Picking one of the configured authorities or fallback directories.
#include <vector>

#include "app/config/config.h"
#include "core/or/policy/reachable_addr.h"
#include "feature/dirclient/dirclient.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/dirserver_select.h"
#include "feature/nodelist/dirserver_select_internal.h"
#include "feature/nodelist/node_select_internal.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/router.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Candidates of one pass, in order of preference: tunnel, busy tunnel,
// direct, busy direct.
struct server_candidates {
  // Each pass starts with four empty lists and fills them with borrowed pointers; the configured
  // server list keeps ownership.
  std::vector<const dir_server_t *> lists[4];

  void add(const dir_server_t *ds, bool tunnel, bool overloaded) {
    // A direct route adds 2 to the index and a busy server adds 1. A busy tunnelled server lands
    // in 0 + 1 = 1 and an idle direct one in 2 + 0 = 2, so the busy tunnel still wins.
    lists[(tunnel ? 0 : 2) + (overloaded ? 1 : 0)].push_back(ds);
  }
  // Weighted by the configured weights; AUTH_WEIGHT scales authorities.
  const dir_server_t *choose(double auth_weight) const {
    // The first non-empty list decides alone. Weights compare servers within one list, so a heavy
    // direct server cannot beat a light tunnelled one.
    for (const auto &list : lists) {
      if (list.empty())
        continue;
      // Built in the order of the list, so that the index drawn from the weights names the same
      // server in both. With an AUTH_WEIGHT of 0.1, an authority and a fallback that both have
      // weight 1 enter as 0.1 and 1, and the authority is drawn about once in eleven picks.
      std::vector<double> weights;
      weights.reserve(list.size());
      for (const dir_server_t *ds : list)
        weights.push_back(ds->weight * (ds->is_authority ? auth_weight : 1));
      return list[size_t(choose_array_element_by_weight(weights))];
    }
    return nullptr;
  }
};

// Whether DS may serve TYPE with FLAGS at all, whatever the pass.
bool server_can_serve(const dir_server_t *ds, dirinfo_type_t type, int flags,
                      bool refuse_self) {
  // One shared bit is enough for the type test, so a server offering just part of a combined TYPE
  // still qualifies. Servers that are not running stay out until a retry marks them up.
  if (!ds->is_running || !(ds->type & type))
    return false;
  if ((type & EXTRAINFO_DIRINFO) &&
      !router_supports_extrainfo(ds->digest, ds->is_authority))
    return false;
  // All three must hold to turn a server away here: this relay has a descriptor, the flags do not
  // allow self, and the digest is its own.
  return !(refuse_self && !(flags & PDS_ALLOW_SELF) &&
           router_digest_is_me(ds->digest));
}

const routerstatus_t *pick_from_list(const smartlist_t *sourcelist,
                                     dirinfo_type_t type, int flags,
                                     bool try_excluding, bool try_ip_pref,
                                     dirpick_counts *counts) {
  const or_options_t *options = get_options();
  // The list is recognised by its pointer, so a copy of the fallback list would leave authorities
  // at their full weight.
  const double auth_weight = sourcelist == router_get_fallback_dir_servers()
                                 ? options->DirAuthorityFallbackRate
                                 : 1.0;
  // Only a relay with a descriptor of its own is among the servers.
  const bool refuse_self = router_get_my_routerinfo() != nullptr;
  const dirpick_reach reach(options, try_ip_pref);
  // Taken once, so that every candidate of the pass is tested for "busy" against the same moment.
  const time_t now = approx_time();
  server_candidates candidates;
  for (const dir_server_t *ds :
       smartlist_items<const dir_server_t>(sourcelist)) {
    // The status is embedded in the server entry, so it needs no null check, and the pointer
    // handed to the caller is good only while that entry exists.
    const routerstatus_t *rs = &ds->fake_status;
    // The capability test comes first, so the skip counts cover just servers that could have
    // served the request. Those counts steer the relaxation and the retry, and an unsuitable
    // server must not influence them.
    if (!server_can_serve(ds, type, flags, refuse_self) ||
        dirpick_skipped(try_excluding,
                        routerset_contains_routerstatus(options->ExcludeNodes,
                                                        rs, -1),
                        &ds->ipv4_addr, &ds->ipv6_addr, ds->ipv4_dirport,
                        flags, counts))
      continue;
    const dirpick_route route =
        reach.route(flags, [&](firewall_connection_t fw) {
          return reachable_addr_allows_rs(rs, fw, try_ip_pref);
        });
    // A server without a route is dropped without being counted, unlike an excluded or busy one.
    if (route != dirpick_route::none)
      candidates.add(ds, route == dirpick_route::tunnel,
                     dirserver_is_overloaded(rs, now));
  }
  const dir_server_t *chosen = candidates.choose(auth_weight);
  // Null here means that this pass found nobody; dirpick_with_relaxation may then run a looser
  // one.
  return chosen ? &chosen->fake_status : nullptr;
}

const routerstatus_t *router_pick_dirserver_from_list(
    const smartlist_t *sourcelist, dirinfo_type_t type, int flags,
    int *busy_out) {
  // Cleared before the early return, so that the caller reads a defined count even when there is
  // no list.
  if (busy_out)
    *busy_out = 0;
  if (!sourcelist)
    return nullptr;
  return dirpick_with_relaxation(
      [&](bool try_excluding, bool try_ip_pref, dirpick_counts *counts) {
        return pick_from_list(sourcelist, type, flags, try_excluding,
                              try_ip_pref, counts);
      },
      busy_out);
}

const routerstatus_t *router_pick_dirserver_generic(smartlist_t *sourcelist,
                                                    dirinfo_type_t type,
                                                    int flags) {
  // The only server may be this relay itself.
  if (smartlist_len(sourcelist) == 1)
    flags |= PDS_ALLOW_SELF;
  // A retry needs the running marks reset first, because server_can_serve drops every server that
  // is not running and would reject the same ones again. FLAGS already carries any PDS_ALLOW_SELF
  // added above, for both attempts.
  return dirpick_retrying(
      [&](int *busy_out) {
        return router_pick_dirserver_from_list(sourcelist, type, flags,
                                               busy_out);
      },
      flags, "No dirservers are reachable. Trying them all again.",
      [&] { mark_all_dirservers_up(sourcelist); });
}

}  // namespace

const routerstatus_t *router_pick_trusteddirserver(dirinfo_type_t type,
                                                   int flags) {
  return router_pick_dirserver_generic(router_get_trusted_dir_servers_mutable(),
                                       type, flags);
}

const routerstatus_t *router_pick_fallback_dirserver(dirinfo_type_t type,
                                                     int flags) {
  // DirAuthorityFallbackRate applies when this pointer equals the one
  // router_get_fallback_dir_servers returns; see pick_from_list.
  return router_pick_dirserver_generic(
      router_get_fallback_dir_servers_mutable(), type, flags);
}
