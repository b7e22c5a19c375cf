// The failure count of the launch limit, the bandwidth self-test flag,
// TrackHostExits matching, purpose changes and unusable circuits.
#include "core/or/circuit/circuituse.h"

#include <cstdio>
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_periodic.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/padding/circuitpadding.h"
#include "core/or/circuit/circuituse_internal.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/control/control_events.h"
#include "feature/hs/hs_circuit.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/compat_string.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/approx_time.h"

// Holds the shared record for launch failures and the bandwidth self-test, matches tracked host
// names, and changes what an existing circuit may be used for. The record is one function-local
// static, created at first use, so the reset and self-test functions see the same copy. A purpose
// change checks the multipath rules against the old purpose, stores the new one, and only then
// tells controllers and padding machines.
circuit_use_state_t &circuit_use_state(void) {
  static circuit_use_state_t state;
  return state;
}

void circuit_reset_failure_count(int timeout) {
  circuit_use_state_t &s = circuit_use_state();
  // The flag must be computed before the count is cleared. With the limit of 5, six failures and
  // TIMEOUT set give true, while six failures without TIMEOUT give false; both leave the count at
  // 0.
  s.failures_exceeded_last_period =
      timeout && s.circuit_failure_count > MAX_CIRCUIT_FAILURES;
  s.circuit_failure_count = 0;
}

bool circuit_enough_testing_circs(void) {
  if (circuit_use_state().bandwidth_test_done)
    return true;
  int open = 0;
  for (origin_circuit_t *circ = nullptr;
       (circ = circuit_get_next_by_purpose(circ, CIRCUIT_PURPOSE_TESTING));) {
    if (circ->base_.state == CIRCUIT_STATE_OPEN)
      ++open;
  }
  return open >= NUM_PARALLEL_TESTING_CIRCS;
}

void reset_bandwidth_test(void) {
  circuit_use_state().bandwidth_test_done = false;
}

bool hostname_in_track_host_exits(const or_options_t *options,
                                  const char *address) {
  if (!options->TrackHostExits)
    return false;
  for (const char *entry :
       smartlist_items<const char>(options->TrackHostExits)) {
    if (entry[0] == '.') {
      if (!strcmp(entry, ".") || !strcasecmpend(address, entry) ||
          !strcasecmp(entry + 1, address))
        return true;
    } else if (!strcasecmp(entry, address)) {
      return true;
    }
  }
  return false;
}

namespace {

// A circuit's multipath role must match its purpose; a circuit that
// changes away from the linked purpose leaves its set.
void check_multipath_purpose(circuit_t *circ, uint8_t new_purpose) {
  // This reads circ->purpose as the old purpose, so it has to run before the new one is stored.
  if (circ->conflux_pending_nonce || circ->conflux) {
    if (circ->conflux_pending_nonce)
      vek_assert_nonfatal(circ->purpose == CIRCUIT_PURPOSE_CONFLUX_UNLINKED);
    else
      vek_assert_nonfatal(circ->purpose == CIRCUIT_PURPOSE_CONFLUX_LINKED);
    // Moving from unlinked to linked is the normal promotion and keeps the set; any other new
    // purpose takes the circuit out of it.
    if (new_purpose != CIRCUIT_PURPOSE_CONFLUX_LINKED)
      conflux_circuit_has_closed(circ);
  } else {
    vek_assert_nonfatal(circ->purpose != CIRCUIT_PURPOSE_CONFLUX_LINKED);
    vek_assert_nonfatal(circ->purpose != CIRCUIT_PURPOSE_CONFLUX_UNLINKED);
  }
}

}  // namespace

void circuit_change_purpose(circuit_t *circ, uint8_t new_purpose) {
  vek_assert(CIRCUIT_PURPOSE_IS_ORIGIN(circ->purpose) ==
             CIRCUIT_PURPOSE_IS_ORIGIN(new_purpose));
  const uint8_t old_purpose = circ->purpose;
  if (old_purpose == new_purpose)
    return;
  check_multipath_purpose(circ, new_purpose);
  if (CIRCUIT_IS_ORIGIN(circ)) {
    char old_text[80];
    // Copied first, so the log line stays right even if the second circuit_purpose_to_string call
    // reuses the same buffer.
    snprintf(old_text, sizeof(old_text), "%s",
             circuit_purpose_to_string(old_purpose));
    log_debug(LD_CIRC,
              "changing purpose of origin circ %d from \"%s\" (%d) to "
              "\"%s\" (%d)",
              int(TO_ORIGIN_CIRCUIT(circ)->global_identifier), old_text,
              int(old_purpose), circuit_purpose_to_string(new_purpose),
              int(new_purpose));
    // Cleanup runs only when leaving the onion-service purposes altogether, and while the circuit
    // still has its old purpose.
    if (circuit_purpose_is_hidden_service(old_purpose) &&
        !circuit_purpose_is_hidden_service(new_purpose))
      hs_circ_cleanup_on_repurpose(circ);
  }
  circ->purpose = new_purpose;
  if (CIRCUIT_IS_ORIGIN(circ)) {
    origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
    control_event_circuit_purpose_changed(ocirc, old_purpose);
    circpad_machine_event_circ_purpose_changed(ocirc);
  }
}

void mark_circuit_unusable_for_new_conns(origin_circuit_t *circ) {
  vek_assert(circ);
  circuit_t &base = circ->base_;
  if (!base.dirty_since)
    base.dirty_since = approx_time();
  // Too dirty for the idle expiry, but never "clean" (0).
  const time_t dirtiness = get_options()->MaxCircuitDirtiness;
  // With a MaxCircuitDirtiness of 600, a stamp of 10000 becomes 9400, while a stamp of 500 becomes
  // 1 instead of going negative.
  base.dirty_since =
      base.dirty_since > dirtiness ? base.dirty_since - dirtiness : 1;
  circ->unusable_for_new_streams = 1;
  // The other legs of a multipath set must get the changed fields too, or a stream could still
  // pick the set through one of them.
  if (base.conflux)
    conflux_sync_circ_fields(base.conflux, circ);
}
