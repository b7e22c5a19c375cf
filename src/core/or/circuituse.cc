// No circuit is launched here yet: every sweep finds nothing, a built
// circuit is announced, and a clock jump only clears the completed-circuit
// flag and tells the log and controllers.
#include "core/or/circuituse.h"

#include <cstdlib>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_periodic.h"
#include "core/or/circuitlist.h"
#include "core/or/connection_edge.h"
#include "core/or/origin_circuit_st.h"
#include "feature/control/control_events.h"
#include "feature/relay/routermode.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/compat_string.h"
#include "lib/string/util_string.h"

void circuit_expire_building(void) {}

void circuit_expire_waiting_for_better_guard(void) {}

void circuit_build_needed_circs(time_t) {}

void circuit_expire_old_circs_as_needed(time_t) {}

void circuit_expire_old_circuits_serverside(time_t) {}

void reset_bandwidth_test(void) {}

void circuit_note_clock_jumped(int64_t seconds_elapsed, bool was_idle) {
  // Severity affects only the log lines; the controller events below are sent at LOG_WARN in
  // either case.
  const int severity = server_mode(get_options()) ? LOG_WARN : LOG_NOTICE;
  if (was_idle) {
    log_fn(severity, LD_GENERAL,
           "Vek has been idle for %ld seconds; assuming established "
           "circuits no longer work.",
           long(seconds_elapsed));
  } else {
    // The word carries the direction, so the sign is dropped from the number: -90 logs "90 seconds
    // backward". A jump of 0 counts as forward.
    log_fn(severity, LD_GENERAL,
           "Your system clock just jumped %ld seconds %s; assuming "
           "established circuits no longer work.",
           long(std::llabs(seconds_elapsed)),
           seconds_elapsed >= 0 ? "forward" : "backward");
  }
  // Controllers get the signed value, unlike the log: -90 is sent as TIME=-90.
  control_event_general_status(LOG_WARN, "CLOCK_JUMPED TIME=%ld IDLE=%d",
                               long(seconds_elapsed), was_idle ? 1 : 0);
  control_event_client_status(LOG_WARN, "CIRCUIT_NOT_ESTABLISHED REASON=%s",
                              "CLOCK_JUMPED");
  note_that_we_maybe_cant_complete_circuits();
  circuit_mark_all_unused_circs();
  circuit_mark_all_dirty_circs_as_unusable();
  // After a jump back, times recorded earlier lie in the future, and periodic events scheduled by
  // them would stall until the clock caught up. A forward jump needs no reset.
  if (seconds_elapsed < 0)
    reset_all_main_loop_timers();
}

// The controller hears of the built circuit before waiting streams are retried, so BUILT comes
// ahead of events caused by attaching them.
void circuit_has_opened(origin_circuit_t *circ) {
  circuit_event_status(circ, CIRC_EVENT_BUILT, 0);
  circ->opened_once = 1;
  // Only these purposes retry the pending streams; for others the function ends after the event
  // and the flag.
  switch (circ->base_.purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_HSDIR_FETCH:
    case CIRCUIT_PURPOSE_S_HSDIR_UPLOAD:
      connection_ap_attach_pending(1);
      break;
    default:
      break;
  }
}

void circuit_reset_failure_count(int) {}

void circuit_build_failed(origin_circuit_t *) {}

// Works in a fixed order: check the side, skip a change to the same purpose, log, store, then tell
// controllers.
void circuit_change_purpose(circuit_t *circ, uint8_t new_purpose) {
  // The purpose decides whether the record is treated as an origin or a relay circuit. Moving a
  // relay circuit from 4 to 5 would make CIRCUIT_IS_ORIGIN true for it, and the origin casts below
  // would be wrong.
  vek_assert(CIRCUIT_PURPOSE_IS_ORIGIN(circ->purpose) ==
             CIRCUIT_PURPOSE_IS_ORIGIN(new_purpose));
  const uint8_t old_purpose = circ->purpose;
  // An unchanged purpose produces neither a log line nor an event.
  if (old_purpose == new_purpose)
    return;
  if (CIRCUIT_IS_ORIGIN(circ)) {
    log_debug(LD_CIRC,
              "changing purpose of origin circ %d from \"%s\" (%d) to "
              "\"%s\" (%d)",
              int(TO_ORIGIN_CIRCUIT(circ)->global_identifier),
              circuit_purpose_to_string(old_purpose), int(old_purpose),
              circuit_purpose_to_string(new_purpose), int(new_purpose));
  }
  circ->purpose = new_purpose;
  // The circuit already bears the new purpose here, so the old one has to be passed along.
  if (CIRCUIT_IS_ORIGIN(circ))
    control_event_circuit_purpose_changed(TO_ORIGIN_CIRCUIT(circ), old_purpose);
}

// Sets the flag only; streams already on the circuit are not touched.
void mark_circuit_unusable_for_new_conns(origin_circuit_t *circ) {
  circ->unusable_for_new_streams = 1;
}

// ---- attach: placeholders of circuit choice ----
int circuit_get_open_circ_or_launch(entry_connection_t *,
                                    uint8_t, origin_circuit_t **circp) {
  vek_assert(circp);
  *circp = nullptr;
  // 0 with a null *CIRCP tells the caller to keep the stream waiting.
  return 0;
}

bool hostname_in_track_host_exits(const or_options_t *options,
                                  const char *address) {
  // With the option unset there is no list to walk, and no host is tracked.
  if (!options->TrackHostExits)
    return false;
  for (const char *entry :
       smartlist_items<const char>(options->TrackHostExits)) {
    if (entry[0] != '.') {
      if (!strcasecmp(entry, address))
        return true;
    } else if (!entry[1] || !strcasecmpend(address, entry) ||
               !strcasecmp(entry + 1, address)) {
      return true;
    }
  }
  return false;
}
