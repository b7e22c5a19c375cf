// Picking a directory relay from the consensus.
#include <sys/socket.h>

#include "app/config/config.h"
#include "core/or/policy/reachable_addr.h"
#include "feature/dirclient/dirclient.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/dirserver_select.h"
#include "feature/nodelist/dirserver_select_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Candidates of one pass, in order of preference: reachable over an OR
// connection (tunnel) before direct, then busy, then authorities.
struct node_candidates {
  // Indexes 0 to 2 hold tunnelled candidates and 3 to 5 direct ones, each group in the order idle,
  // busy, authority. The lists are owned, the nodes in them borrowed.
  smartlist_t *lists[6];
  node_candidates() {
    for (smartlist_t *&list : lists)
      list = smartlist_new();
  }
  ~node_candidates() {
    for (smartlist_t *list : lists)
      smartlist_free(list);
  }
  // The destructor frees the lists, so a copy sharing the pointers would free them twice.
  node_candidates(const node_candidates &) = delete;
  node_candidates &operator=(const node_candidates &) = delete;

  void add(const node_t *node, bool tunnel, bool trusted, bool overloaded) {
    // Being an authority outranks being busy: a busy tunnelled authority gets kind 2 and list 0 +
    // 2 = 2, the same as an idle one.
    const int kind = trusted ? 2 : overloaded ? 1 : 0;
    // The cast only satisfies the list's element type; the node is handed back as const by choose.
    smartlist_add(lists[(tunnel ? 0 : 3) + kind], const_cast<node_t *>(node));
  }
  const node_t *choose() const {
    // The first non-empty list settles the pick. A tunnelled authority in list 2 therefore comes
    // before an ordinary direct relay in list 3.
    for (int i = 0; i < 6; ++i) {
      if (smartlist_len(lists[i]) == 0)
        continue;
      // Authorities, the last resort, are chosen without weights.
      if (i % 3 == 2)
        return static_cast<const node_t *>(smartlist_choose(lists[i]));
      return node_sl_choose_by_bandwidth(lists[i], WEIGHT_FOR_DIR);
    }
    return nullptr;
  }
};

// Whether NODE may serve TYPE with FLAGS at all, whatever the pass.
bool node_can_serve(const node_t *node, dirinfo_type_t type, int flags) {
  const routerstatus_t *rs = node->rs;
  // The entry must exist because the pick returns node->rs, and the checks below and in
  // pick_from_nodes read through it.
  if (!rs || !node->is_running || !node_is_dir(node) || !node->is_valid)
    return false;
  if (!(flags & PDS_ALLOW_SELF) && router_digest_is_me(node->identity))
    return false;
  // With this flag each candidate counts as reachable by OR connection, so the address policy will
  // not weed out a relay lacking an IPv4 address or ORPort. That has to happen here.
  if ((flags & PDS_IGNORE_REACHABILITY) &&
      (!vek_addr_is_valid(&rs->ipv4_addr, 0) ||
       !vek_port_is_valid(rs->ipv4_orport, 0)))
    return false;
  // Asked only when extra-info is among the wanted kinds; the second argument tells whether the
  // relay is an authority for extra-info.
  if ((type & EXTRAINFO_DIRINFO) &&
      !router_supports_extrainfo(
          node->identity,
          router_digest_is_trusted_dir_type(node->identity, EXTRAINFO_DIRINFO)))
    return false;
  return true;
}

const routerstatus_t *pick_from_nodes(dirinfo_type_t type, int flags,
                                      bool try_excluding, bool try_ip_pref,
                                      dirpick_counts *counts) {
  const or_options_t *options = get_options();
  const dirpick_reach reach(options, try_ip_pref);
  const time_t now = approx_time();
  node_candidates candidates;
  for (const node_t *node : smartlist_items<const node_t>(nodelist_get_list())) {
    // Runs before the skip test, so relays that could not serve TYPE anyway never add to the
    // excluded or busy counts.
    if (!node_can_serve(node, type, flags))
      continue;
    const routerstatus_t *rs = node->rs;
    // The node's own country goes along, since ExcludeNodes can name countries as well as relays.
    if (dirpick_skipped(try_excluding,
                        routerset_contains_routerstatus(options->ExcludeNodes,
                                                        rs, node->country),
                        &rs->ipv4_addr, &rs->ipv6_addr, rs->ipv4_dirport,
                        flags, counts))
      continue;
    // The policy is asked about the node rather than its consensus entry, and with the same
    // address-family preference that REACH was built with.
    const dirpick_route route =
        reach.route(flags, [&](firewall_connection_t fw) {
          return reachable_addr_allows_node(node, fw, try_ip_pref);
        });
    if (route != dirpick_route::none)
      candidates.add(node, route == dirpick_route::tunnel,
                     router_digest_is_trusted_dir_type(node->identity,
                                                       NO_DIRINFO),
                     dirserver_is_overloaded(rs, now));
  }
  const node_t *chosen = candidates.choose();
  // The result is the consensus entry, not the node, and stays borrowed: it must not be kept
  // beyond the consensus it belongs to.
  return chosen ? chosen->rs : nullptr;
}

const routerstatus_t *router_pick_directory_server_from_nodes(
    dirinfo_type_t type, int flags, int *busy_out) {
  // Set before the consensus check, so a missing consensus reports no busy servers.
  if (busy_out)
    *busy_out = 0;
  // Without a consensus there are no entries to choose from, and no relaxation could change that.
  if (!networkstatus_get_latest_consensus())
    return nullptr;
  return dirpick_with_relaxation(
      [&](bool try_excluding, bool try_ip_pref, dirpick_counts *counts) {
        return pick_from_nodes(type, flags, try_excluding, try_ip_pref, counts);
      },
      busy_out);
}

}  // namespace

const routerstatus_t *router_pick_directory_server(dirinfo_type_t type,
                                                   int flags) {
  // A busy server holds back the retry: it is skipped because a fetch from it is already open, so
  // resetting download failures would not free it.
  return dirpick_retrying(
      [&](int *busy_out) {
        return router_pick_directory_server_from_nodes(type, flags, busy_out);
      },
      flags,
      "No reachable router entries for dirservers. Trying them all again.",
      router_reset_status_download_failures);
}
