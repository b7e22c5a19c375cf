// The router list after a new consensus: which descriptors the consensus
// still lists, so that their expiry follows it, and which changed
// descriptors an authority should test again.
#include <cstring>

#include "app/config/config.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/process_descs.h"
#include "feature/dirclient/dlstatus.h"
#include "feature/nodelist/consensus_lookup.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_internal.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Carries what a consensus says over to the descriptors held: how long they count as listed,
// whether an authority should test them again, and whether download failures are forgotten. Newly
// parsed descriptors and the router list's current ones go through one joint walk with the
// consensus, both sorted by identity, while old descriptors are looked up singly by digest. The
// full update runs both passes and restores the list positions that sorting disturbs.
void raise_valid_until(signed_descriptor_t *sd, time_t valid_until) {
  if (sd->last_listed_as_valid_until < valid_until)
    sd->last_listed_as_valid_until = valid_until;
}

// One descriptor RI that the consensus lists under its identity as RS.
void update_listed(routerinfo_t *ri, routerstatus_t *rs,
                   const networkstatus_t *ns, bool authdir,
                   int reset_failures) {
  // Being listed by identity is not enough: the lifetime is extended only when the consensus names
  // this very descriptor.
  if (!memcmp(rs->descriptor_digest, ri->cache_info.signed_descriptor_digest,
              DIGEST_LEN))
    raise_valid_until(&ri->cache_info, ns->valid_until);
  if (authdir) {
    const routerinfo_t *stored =
        router_get_by_id_digest(ri->cache_info.identity_digest);
    // When the router list's own descriptors are updated, stored is ri itself and no retest is
    // considered. Only a newcomer that differs from the stored one gets the flag.
    if (stored && stored != ri)
      ri->needs_retest_if_added =
          dirserv_should_launch_reachability_test(ri, stored);
  }
  if (reset_failures)
    download_status_reset(&rs->dl_status);
}

}  // namespace

void routers_update_status_from_consensus_networkstatus(smartlist_t *routers,
                                                        int reset_failures) {
  const networkstatus_t *ns = networkstatus_get_latest_consensus();
  // Without a usable consensus the list is not even sorted.
  if (!ns || !smartlist_len(ns->routerstatus_list))
    return;
  const bool authdir = authdir_mode_v3(get_options());
  routers_sort_by_identity(routers);

  // Both lists are sorted by identity: walk them together.
  int i = 0;
  const int n_rs = smartlist_len(ns->routerstatus_list);
  for (auto *ri : smartlist_items<routerinfo_t>(routers)) {
    routerstatus_t *rs = nullptr;
    // The position i is kept between descriptors and does not advance on a match, so two
    // descriptors of one identity both find the entry. With consensus identities A, C, D and
    // descriptors B, C, C: B skips A and stops at C without a match, then both Cs match at
    // position 1.
    while (i < n_rs) {
      auto *cand = static_cast<routerstatus_t *>(
          smartlist_get(ns->routerstatus_list, i));
      const int c = memcmp(cand->identity_digest,
                           ri->cache_info.identity_digest, DIGEST_LEN);
      if (c < 0) {
        ++i;
        continue;
      }
      if (c == 0)
        rs = cand;
      break;
    }
    if (rs)
      update_listed(ri, rs, ns, authdir, reset_failures);
  }
  router_dir_info_changed();
}

void signed_descs_update_status_from_consensus_networkstatus(
    smartlist_t *descs) {
  const networkstatus_t *ns =
      networkstatus_get_latest_consensus_by_flavor(FLAV_NS);
  if (!ns)
    return;
  for (auto *sd : smartlist_items<signed_descriptor_t>(descs)) {
    if (router_get_consensus_status_by_descriptor_digest(
            ns, sd->signed_descriptor_digest))
      raise_valid_until(sd, ns->valid_until);
  }
}

void routers_update_all_from_networkstatus(time_t now, int dir_version) {
  const networkstatus_t *ns =
      networkstatus_get_latest_consensus_by_flavor(FLAV_NS);
  // Tolerates a consensus up to 86400 seconds, one day, outside its validity at either end. With
  // valid_after 1000000, an update at 913600 still runs and one at 913599 does not.
  if (!ns || dir_version < 3 || now < ns->valid_after - 86400 ||
      now > ns->valid_until + 86400)
    return;
  routerlist_t *rl = router_get_routerlist();
  routers_update_status_from_consensus_networkstatus(rl->routers, 0);
  // The call above may have sorted rl->routers, and each routerlist_index must equal the position
  // again before other code uses it. The old descriptors are not reordered, so theirs stay right.
  int idx = 0;
  for (auto *ri : smartlist_items<routerinfo_t>(rl->routers))
    ri->cache_info.routerlist_index = idx++;
  if (smartlist_len(rl->old_routers))
    signed_descs_update_status_from_consensus_networkstatus(rl->old_routers);
  networkstatus_check_own_version(ns);
}
