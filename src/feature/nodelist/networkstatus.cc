// The current and waiting consensus of each flavour.
#include "feature/nodelist/networkstatus.h"

#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/networkstatus_st.h"
#include "lib/err/util_bug.h"

// Returned by reference so that callers can install or free in place. The slots start null, being
// static. An unknown flavour would index outside the array, hence the fatal check.
networkstatus_t *&networkstatus_current_slot(consensus_flavor_t flav) {
  static networkstatus_t *current[N_CONSENSUS_FLAVORS];
  vek_assert(flav == FLAV_NS || flav == FLAV_MICRODESC);
  return current[flav];
}

consensus_waiting_for_certs_t &networkstatus_waiting_slot(
    consensus_flavor_t flav) {
  static consensus_waiting_for_certs_t waiting[N_CONSENSUS_FLAVORS];
  vek_assert(flav == FLAV_NS || flav == FLAV_MICRODESC);
  return waiting[flav];
}

networkstatus_t *networkstatus_get_latest_consensus(void) {
  // With none installed there is nothing to choose (and no options need
  // exist yet: early parameter reads come here).
  if (!networkstatus_current_slot(FLAV_NS) &&
      !networkstatus_current_slot(FLAV_MICRODESC))
    return nullptr;
  // Can still be null: with only an ns consensus installed while circuits use microdesc, the ns
  // one is not given instead.
  return networkstatus_current_slot(
      consensus_flavor_t(usable_consensus_flavor()));
}

networkstatus_t *networkstatus_get_latest_consensus_by_flavor(
    consensus_flavor_t flav) {
  // Tested here because networkstatus_current_slot asserts on an unknown flavour, while this call
  // answers null.
  if (flav != FLAV_NS && flav != FLAV_MICRODESC)
    return nullptr;
  return networkstatus_current_slot(flav);
}

int networkstatus_get_consensus_method(const networkstatus_t *consensus) {
  return consensus->consensus_method;
}

void networkstatus_free_all(void) {
  for (int i = 0; i < N_CONSENSUS_FLAVORS; ++i) {
    const auto flav = consensus_flavor_t(i);
    networkstatus_vote_free(networkstatus_current_slot(flav));
    consensus_waiting_for_certs_t &waiting = networkstatus_waiting_slot(flav);
    networkstatus_vote_free(waiting.consensus);
    // The frees have already nulled both pointers; this also clears set_at and dl_failed, so no
    // trace of the old wait remains.
    waiting = {};
  }
}
