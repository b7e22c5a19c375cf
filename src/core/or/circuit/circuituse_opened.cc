// What follows a finished or failed build, and a jump of the wall clock.
#include <cstdlib>

#include "app/config/config.h"
#include "app/config/safelogging.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_periodic.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/circuituse_internal.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/control/control_events.h"
#include "feature/hs/hs_metrics.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_service.h"
#include "feature/relay/routermode.h"
#include "feature/relay/selftest.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Decides what a freshly opened testing circuit is for: it is closed, it completes the set for the
// bandwidth test, or it leads to further reachability checks.
void testing_circuit_opened(origin_circuit_t *circ) {
  circuit_use_state_t &s = circuit_use_state();
  // Without an ORPort seen as reachable over IPv4, or once the bandwidth test has run, the circuit
  // has no further use and is closed at once.
  if (s.bandwidth_test_done ||
      !router_orport_seems_reachable(get_options(), AF_INET)) {
    circuit_mark_for_close(&circ->base_, END_CIRC_AT_ORIGIN);
    return;
  }
  if (circuit_enough_testing_circs()) {
    router_perform_bandwidth_test(NUM_PARALLEL_TESTING_CIRCS, approx_time());
    // Set so that the test starts once: testing circuits that open later take the closing branch
    // above.
    s.bandwidth_test_done = true;
  } else {
    router_do_reachability_checks();
  }
}

void note_failed_rendezvous(const origin_circuit_t *circ, const char *reason) {
  // A circuit without an hs_ident is still reported, with a null key in place of the service
  // identity.
  hs_metrics_update_by_ident(HS_METRICS_NUM_FAILED_RDV,
                             circ->hs_ident ? &circ->hs_ident->identity_pk
                                            : nullptr,
                             0, reason, 1, 0, false);
}

void count_failure() {
  int &count = circuit_use_state().circuit_failure_count;
  ++count;
  log_debug(LD_CIRC, "n_circuit_failures now %d.", count);
}

}  // namespace

void circuit_has_opened(origin_circuit_t *circ) {
  // The controller is told first, because the purpose handlers below may already use the circuit
  // or, for a testing circuit, mark it for close.
  circuit_event_status(circ, CIRC_EVENT_BUILT, 0);
  circ->opened_once = 1;
  switch (circ->base_.purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_HSDIR_FETCH:
    case CIRCUIT_PURPOSE_S_HSDIR_UPLOAD:
      circuit_try_attaching_streams(circ);
      break;
    case CIRCUIT_PURPOSE_C_INTRODUCING:
      hs_client_circuit_has_opened(circ);
      break;
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
      // The onion client code handles the new circuit before the pending streams are tried.
      hs_client_circuit_has_opened(circ);
      connection_ap_attach_pending(1);
      break;
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
    case CIRCUIT_PURPOSE_S_CONNECT_REND_POINT:
      hs_service_circuit_has_opened(circ);
      break;
    case CIRCUIT_PURPOSE_TESTING:
      testing_circuit_opened(circ);
      break;
    case CIRCUIT_PURPOSE_CONFLUX_UNLINKED:
      conflux_circuit_has_opened(circ);
      break;
    // Other purposes need nothing beyond the event and the flag set above.
    default:
      break;
  }
}

void circuit_build_failed(origin_circuit_t *circ) {
  const uint8_t purpose = circ->base_.purpose;
  const int len = circuit_get_cpath_len(circ);
  // A path shorter than planned, such as 2 hops where 3 were wanted, means that hop selection went
  // wrong. That case returns early: it adds nothing to the failure count, and no hop is blamed.
  if (circ->build_state && len < circ->build_state->desired_path_len) {
    // Static, so that one limit covers the failures of all circuits, not each circuit by itself.
    static ratelim_t path_limit = ratelim_init(3600);
    log_fn_ratelim(&path_limit, LOG_NOTICE, LD_CIRC,
                   "Our circuit %u (id: %u) died due to an invalid selected "
                   "path, purpose %s. This may be a vekrc configuration "
                   "issue, or a bug.",
                   unsigned(circ->base_.n_circ_id),
                   unsigned(circ->global_identifier),
                   circuit_purpose_to_string(purpose));
    if (purpose == CIRCUIT_PURPOSE_S_CONNECT_REND_POINT)
      note_failed_rendezvous(circ, "invalid_path");
    return;
  }
  // The hop that failed: the last one when only it is not open.
  crypt_path_t *last = circ->cpath ? circ->cpath->prev : nullptr;
  // Needs at least two hops, as the last hop of a one-hop ring is also the head. With states open,
  // open, awaiting keys the last hop failed; with open, awaiting keys, closed an earlier one did,
  // and this is false.
  const bool last_failed = last && last != circ->cpath &&
                           last->state != CPATH_STATE_OPEN &&
                           last->prev->state == CPATH_STATE_OPEN;
  switch (purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_HSDIR_FETCH:
    case CIRCUIT_PURPOSE_S_HSDIR_UPLOAD:
      count_failure();
      // Only when every earlier hop answered does the failure say something about the exit itself.
      if (last_failed)
        circuit_discard_optional_exit_enclaves(last->extend_info);
      return;
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
      // An open circuit had finished building, so its end is not counted as a build failure.
      if (circ->base_.state == CIRCUIT_STATE_OPEN)
        return;
      count_failure();
      return;
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
      count_failure();
      return;
    // Reported in the metrics but not added to the shared failure count. The short-path case above
    // has already returned, so one failure gives one metric with one reason.
    case CIRCUIT_PURPOSE_S_CONNECT_REND_POINT:
      log_info(LD_REND,
               "Couldn't connect to the client's chosen rend point %s (%s "
               "hop failed).",
               escaped(build_state_get_exit_nickname(circ->build_state)),
               last_failed ? "last" : "non-last");
      note_failed_rendezvous(circ, "rp_conn_failure");
      return;
    case CIRCUIT_PURPOSE_TESTING:
      // Only logged, and only while the ORPort is not yet seen as reachable; no new test is
      // started from here.
      if (!router_orport_seems_reachable(get_options(), AF_INET)) {
        log_info(LD_GENERAL,
                 "Our testing circuit (to see if your ORPort is reachable) "
                 "has failed. I'll try again later.");
      }
      return;
    default:
      return;
  }
}

// Reports the jump in the log and to the controller, then gives up the existing circuits. Both
// kinds of jump share the cleanup; was_idle changes only the log text and the IDLE field.
void circuit_note_clock_jumped(int64_t seconds_elapsed, bool was_idle) {
  const int severity = server_mode(get_options()) ? LOG_WARN : LOG_NOTICE;
  if (was_idle) {
    log_fn(severity, LD_GENERAL,
           "Vek has been idle for %ld seconds; assuming established "
           "circuits no longer work.",
           long(seconds_elapsed));
  } else {
    // The sign becomes a word here: -90 is logged as 90 seconds backward, while the controller
    // event below keeps TIME=-90.
    log_fn(severity, LD_GENERAL,
           "Your system clock just jumped %ld seconds %s; assuming "
           "established circuits no longer work.",
           long(std::llabs(seconds_elapsed)),
           seconds_elapsed >= 0 ? "forward" : "backward");
  }
  control_event_general_status(LOG_WARN, "CLOCK_JUMPED TIME=%ld IDLE=%d",
                               long(seconds_elapsed), was_idle ? 1 : 0);
  control_event_client_status(LOG_WARN, "CIRCUIT_NOT_ESTABLISHED REASON=%s",
                              "CLOCK_JUMPED");
  note_that_we_maybe_cant_complete_circuits();
  // Unused and already used circuits are handled by separate calls, and both are needed to cover
  // the established ones.
  circuit_mark_all_unused_circs();
  circuit_mark_all_dirty_circs_as_unusable();
  // After a backward jump, work scheduled by the old clock would seem to lie further in the future
  // than intended, so the timers start afresh.
  if (seconds_elapsed < 0)
    reset_all_main_loop_timers();
}
