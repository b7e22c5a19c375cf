// Telling the rest of the daemon about a new consensus of the flavour
// circuits use, in a fixed order: controllers and the modules that cache
// consensus parameters before the swap, the rest after it.
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/cpuworker.h"
#include "core/or/padding/channelpadding.h"
#include "core/or/sched/circuitmux_ewma.h"
#include "core/or/padding/circuitpadding.h"
#include "core/or/circuit/circuitstats.h"
#include "core/or/conflux/conflux_params.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/flow/congestion_control_flow.h"
#include "core/or/channel/connection_or.h"
#include "core/or/dos/dos.h"
#include "core/or/relay/relay.h"
#include "core/or/sched/scheduler.h"
#include "feature/client/entrynodes.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/dirauth_periodic.h"
#include "feature/dirauth/voting_schedule.h"
#include "feature/hs/hs_dos.h"
#include "feature/hs/hs_service.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/relay/dns.h"
#include "feature/relay/onion_queue.h"
#include "feature/relay/router.h"
#include "feature/stats/rephist.h"
#include "lib/container/smartlist.h"

namespace {

// The flags a controller sees, from is_authority through is_staledesc.
bool same_flags(const routerstatus_t *a, const routerstatus_t *b) {
  // This list decides which flag changes are announced. A flag missing from it causes no event
  // when it is the only thing that changed, so a new flag meant for controllers has to be added
  // here.
  return a->is_authority == b->is_authority && a->is_exit == b->is_exit &&
         a->is_stable == b->is_stable && a->is_fast == b->is_fast &&
         a->is_flagged_running == b->is_flagged_running &&
         a->is_named == b->is_named && a->is_unnamed == b->is_unnamed &&
         a->is_valid == b->is_valid &&
         a->is_possible_guard == b->is_possible_guard &&
         a->is_bad_exit == b->is_bad_exit &&
         a->is_middle_only == b->is_middle_only &&
         a->is_hs_dir == b->is_hs_dir && a->is_v2_dir == b->is_v2_dir &&
         a->is_staledesc == b->is_staledesc;
}

bool visibly_changed(const routerstatus_t *a, const routerstatus_t *b) {
  // Digests are binary and may contain zero bytes, so they are compared by length and not as
  // strings. Comparing has_bandwidth besides bandwidth_kb catches a bandwidth that appears or
  // disappears while the stored number stays the same.
  return strcmp(a->nickname, b->nickname) ||
         memcmp(a->descriptor_digest, b->descriptor_digest, DIGEST_LEN) ||
         vek_addr_compare(&a->ipv4_addr, &b->ipv4_addr, CMP_EXACT) ||
         a->ipv4_orport != b->ipv4_orport ||
         a->ipv4_dirport != b->ipv4_dirport || !same_flags(a, b) ||
         a->has_bandwidth != b->has_bandwidth ||
         a->ipv6_orport != b->ipv6_orport ||
         a->bandwidth_kb != b->bandwidth_kb ||
         vek_addr_compare(&a->ipv6_addr, &b->ipv6_addr, CMP_EXACT);
}

void tell_controllers(const networkstatus_t *old_c,
                      const networkstatus_t *new_c) {
  // Controllers hear of the new consensus as a whole before they get the list of entries that
  // differ.
  control_event_newconsensus(new_c);
  // With no old consensus every entry counts as new, so the full list goes out. The comparison
  // below can't be used then, as it reads the old list through OLD_C.
  if (!old_c) {
    control_event_networkstatus_changed(new_c->routerstatus_list);
    return;
  }
  smartlist_t *changed = networkstatus_visibly_changed_entries(old_c, new_c);
  control_event_networkstatus_changed(changed);
  // Only the list is freed; its entries belong to the new consensus.
  smartlist_free(changed);
}

}  // namespace

// The result covers entries of NEW_C only, so a relay that dropped out of the consensus is not
// reported. The caller frees the list, and must use it while NEW_C is alive.
smartlist_t *networkstatus_visibly_changed_entries(
    const networkstatus_t *old_c, const networkstatus_t *new_c) {
  smartlist_t *changed = smartlist_new();
  // Pairing is a single merge over two sorted lists. With old identities A, B, D and new ones B,
  // C, the callback gets B with its old entry and C with null; A and D are passed over.
  networkstatus_pair_entries(
      old_c->routerstatus_list, new_c->routerstatus_list,
      [changed](const routerstatus_t *rs_old, routerstatus_t *rs_new) {
        if (!rs_old || visibly_changed(rs_old, rs_new))
          smartlist_add(changed, rs_new);
      });
  return changed;
}

// Has to run before swap_in, which frees the old consensus that is compared here. The current slot
// still holds the old one at this point, so the modules are handed NEW_C explicitly.
void networkstatus_notify_before_change(const networkstatus_t *old_c,
                                        const networkstatus_t *new_c) {
  // Comparing a consensus with itself would find no change, so controllers are told nothing in
  // that case; the modules below are still called.
  if (old_c != new_c)
    tell_controllers(old_c, new_c);
  dos_consensus_has_changed(new_c);
  relay_consensus_has_changed(new_c);
  hs_dos_consensus_has_changed(new_c);
  rep_hist_consensus_has_changed(new_c);
  cpuworker_consensus_has_changed(new_c);
  onion_consensus_has_changed(new_c);
  connection_consensus_has_changed(new_c);
}

void networkstatus_notify_after_change(time_t now) {
  const or_options_t *options = get_options();
  // The swap is done, so this lookup gives the new consensus. The old one has been freed by
  // swap_in, and nothing called from here may still reach into it.
  const networkstatus_t *c = networkstatus_get_latest_consensus();
  scheduler_notify_networkstatus_changed();
  dirauth_sched_recalculate_timing(options, now);
  reschedule_dirvote(options);
  nodelist_set_consensus(c);
  // This looks up the consensus of each flavour itself, so before the swap it would plan from the
  // old times. For a consensus valid after 12:00, fresh until 13:00 and valid until 15:00, an
  // ordinary client gets a start of 13:45 and a window of 4500 * 7 / 8 = 3937 seconds, so it
  // fetches between 13:45:00 and 14:50:36.
  update_consensus_networkstatus_fetch_time(now);
  cmux_ewma_set_options(options, c);
  connection_or_update_token_buckets(get_connection_array(), options);
  circuit_build_times_new_consensus_params(get_circuit_build_times_mutable(),
                                           c);
  // From here on the modules that keep values derived from consensus parameters read them again
  // from the new consensus.
  channelpadding_new_consensus_params(c);
  circpad_new_consensus_params(c);
  router_new_consensus_params(c);
  congestion_control_new_consensus_params(c);
  flow_control_new_consensus_params(c);
  hs_service_new_consensus_params(c);
  dns_new_consensus_params(c);
  conflux_params_new_consensus(c);
  maintain_layer2_guards();
}
