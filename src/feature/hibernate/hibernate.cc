// The hibernation state machine: awake, soft hibernation near the quota,
// dormant at it or before the wake time, and the relay's orderly shutdown.
#include <climits>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_periodic.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/channel/connection_or.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/reasons.h"
#include "feature/control/control_events.h"
#include "feature/hibernate/hibernate.h"
#include "feature/hibernate/hibernate_internal.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"

namespace {

// Moves the process between awake, soft, dormant and exiting, and carries out what each change
// needs. consider_hibernation drives it: it compares the clock and the limits with the current
// state and hands over to hibernate_begin, hibernate_go_dormant or hibernate_end. Becoming dormant
// closes the relayed connections and arms an event that runs the same step again at wake-up. The
// state, the two deadlines and the event are shared by all these functions, so the deadline for a
// state has to be set before consider_hibernation next sees that state.
hibernate_state_t hibernate_state = HIBERNATE_STATE_INITIAL;
// When the current hibernation is to end; 0 if none.
time_t hibernate_end_time = 0;
// The latest moment of the exiting state; the main loop's own scheduled
// shutdown should come first.
time_t shutdown_time = 0;
mainloop_event_t *wakeup_event = nullptr;

// Controller names by state value.
constexpr const char *kStateNames[] = {"", "AWAKE", "EXITING", "SOFT",
                                       "HARD", "AWAKE"};

// The state value is the index: the enum starts at 1, so slot 0 is a filler, and INITIAL (5) reads
// as "AWAKE". A new or renumbered state needs the table changed with it.
const char *state_name(hibernate_state_t s) { return kStateNames[s]; }

// Copies the counts into the state, then asks for the state to reach the
// disk at once (within 10 minutes under AvoidDiskWrites).
void record_state_change(time_t now) {
  // Without a loaded state there is nothing to copy the counts into.
  if (!or_state_loaded())
    return;
  or_state_t *state = get_or_state();
  accounting_record_bandwidth_usage(now, state);
  or_state_mark_dirty(state, get_options()->AvoidDiskWrites ? now + 600 : 0);
}

void hibernate_begin(hibernate_state_t new_state, time_t now) {
  const or_options_t *options = get_options();
  // Only an awake process gets the delayed shutdown. A second interrupt, or one that arrives in
  // any other state, leaves at once.
  if (new_state == HIBERNATE_STATE_EXITING &&
      hibernate_state != HIBERNATE_STATE_AWAKE) {
    log_notice(LD_GENERAL, "SIGINT received %s; exiting now.",
               hibernate_state == HIBERNATE_STATE_EXITING
                   ? "a second time"
                   : "while hibernating");
    vek_shutdown_event_loop_and_exit(0);
    return;
  }
  // The moment, active seconds and byte count of reaching the soft limit are noted only when
  // coming from awake. Entering soft straight from the initial state leaves the values already
  // held.
  if (new_state == HIBERNATE_STATE_LOWBANDWIDTH &&
      hibernate_state == HIBERNATE_STATE_AWAKE) {
    accounting_vars_t &v = accounting_vars();
    v.soft_limit_hit_at = now;
    v.seconds_to_reach_soft_limit = v.seconds_active;
    v.bytes_at_soft_limit = get_accounting_bytes();
  }
  connection_mark_all_noncontrol_listeners();
  if (new_state == HIBERNATE_STATE_EXITING) {
    log_notice(LD_GENERAL,
               "Interrupt: we have stopped accepting new connections, and "
               "will shut down in %d seconds. Interrupt again to exit now.",
               options->ShutdownWaitLength);
    // The 5 extra seconds let the scheduled shutdown come first: with ShutdownWaitLength 30 it is
    // due after 30 seconds, and consider_hibernation steps in only from second 35.
    shutdown_time = time(nullptr) + options->ShutdownWaitLength + 5;
    mainloop_schedule_shutdown(options->ShutdownWaitLength);
  } else {
    // A first guess that suits the soft state; for the dormant state schedule_wakeup replaces it
    // with the wake time if that is still ahead.
    hibernate_end_time = accounting_vars().interval_end;
  }
  hibernate_state = new_state;
  record_state_change(now);
}

void hibernate_end(hibernate_state_t new_state) {
  // The exiting state can't be ended, and ending an awake state is a caller's mistake; both are
  // fatal.
  vek_assert(hibernate_state == HIBERNATE_STATE_LOWBANDWIDTH ||
             hibernate_state == HIBERNATE_STATE_DORMANT ||
             hibernate_state == HIBERNATE_STATE_INITIAL);
  if (hibernate_state != HIBERNATE_STATE_INITIAL)
    log_notice(LD_ACCT, "Hibernation period ended. Resuming normal activity.");
  hibernate_state = new_state;
  hibernate_end_time = 0;
  reset_uptime();
}

// Every OR connection, then every client stream, then every exit stream
// is closed; directory and control connections stay. Each pass marks what
// it closes, so none is visited twice.
void close_relayed_connections(void) {
  for (const uint8_t type : {CONN_TYPE_OR, CONN_TYPE_AP, CONN_TYPE_EXIT}) {
    for (auto *conn : smartlist_items<connection_t>(get_connection_array())) {
      if (conn->type != type || conn->marked_for_close)
        continue;
      // A stream that has already sent its END must not send another.
      if (type != CONN_TYPE_OR &&
          !TO_EDGE_CONN(conn)->edge_has_sent_end)
        connection_edge_end(TO_EDGE_CONN(conn), END_STREAM_REASON_HIBERNATING);
      log_info(LD_NET, "Closing conn type %d", conn->type);
      // The three kinds close differently: client streams carry the reason along, an OR connection
      // with a channel is closed through the connection_or layer, and whatever is left is simply
      // marked.
      if (type == CONN_TYPE_AP)
        connection_mark_unattached_ap(TO_ENTRY_CONN(conn),
                                      END_STREAM_REASON_HIBERNATING);
      else if (type == CONN_TYPE_OR && TO_OR_CONN(conn)->chan)
        connection_or_close_normally(TO_OR_CONN(conn), 1);
      else
        connection_mark_for_close(conn);
    }
  }
}

void accounting_wakeup_callback(mainloop_event_t *, void *);

// Sets the end of the dormant spell (the wake time, or the period's end)
// and arms the wake-up event for it.
void schedule_wakeup(time_t now) {
  const accounting_vars_t &v = accounting_vars();
  // Before the wake time the spell ends there; after it, dormancy means the quota is used up, so
  // it lasts to the period's end. With wake 5000 and end 9000, now 1000 gives 5000 and now 6000
  // gives 9000.
  hibernate_end_time = now < v.interval_wake ? v.interval_wake : v.interval_end;
  if (!wakeup_event)
    wakeup_event = mainloop_event_postloop_new(accounting_wakeup_callback,
                                               nullptr);
  const time_t wait = hibernate_end_time - now;
  // A deadline that is due or past still waits 1 second, and a very long wait is cut to INT_MAX.
  // Waking too early does no harm, as the callback arms the event again while dormant.
  timeval tv = {wait > 0 ? (wait > INT_MAX ? INT_MAX : wait) : 1, 0};
  mainloop_event_schedule(wakeup_event, &tv);
}

void hibernate_go_dormant(time_t now) {
  if (hibernate_state == HIBERNATE_STATE_DORMANT)
    return;
  // Coming from soft, hibernate_begin has already closed the listeners, so only the state changes;
  // from any other state the full entry is needed.
  if (hibernate_state == HIBERNATE_STATE_LOWBANDWIDTH)
    hibernate_state = HIBERNATE_STATE_DORMANT;
  else
    hibernate_begin(HIBERNATE_STATE_DORMANT, now);
  log_notice(LD_ACCT, "Going dormant. Blowing away remaining connections.");
  close_relayed_connections();
  schedule_wakeup(now);
  record_state_change(now);
}

void hibernate_end_time_elapsed(time_t now) {
  // Housekeeping goes first because the wake time read next should belong to the period that holds
  // now.
  accounting_run_housekeeping(now);
  const time_t wake = accounting_vars().interval_wake;
  if (wake <= now) {
    hibernate_end(HIBERNATE_STATE_AWAKE);
    return;
  }
  // The new period starts with a sleep of its own. A dormant process just gets the later deadline,
  // while a soft one must still drop its connections.
  hibernate_end_time = wake;
  char when[ISO_TIME_LEN + 1];
  format_iso_time(when, wake);
  if (hibernate_state == HIBERNATE_STATE_DORMANT) {
    log_notice(LD_ACCT,
               "Accounting period ended. This period, we will hibernate "
               "until %s UTC",
               when);
  } else {
    log_notice(LD_ACCT,
               "Accounting period ended. Commencing hibernation until %s UTC",
               when);
    hibernate_go_dormant(now);
  }
}

void accounting_wakeup_callback(mainloop_event_t *, void *) {
  const time_t now = time(nullptr);
  accounting_run_housekeeping(now);
  consider_hibernation(now);
  // Still dormant means the wait was cut short or a new period sleeps first, so the event is armed
  // for the current deadline.
  if (hibernate_state == HIBERNATE_STATE_DORMANT)
    schedule_wakeup(now);
}

}  // namespace

bool accounting_is_enabled(const or_options_t *options) {
  return options->AccountingMax != 0;
}

void hibernate_begin_shutdown(void) {
  hibernate_begin(HIBERNATE_STATE_EXITING, time(nullptr));
}

bool we_are_shutting_down(void) {
  return hibernate_state == HIBERNATE_STATE_EXITING;
}

// Also true while exiting and in the initial state, so it holds until the first
// consider_hibernation has settled the state.
bool we_are_hibernating(void) {
  return hibernate_state != HIBERNATE_STATE_AWAKE;
}

bool we_are_fully_hibernating(void) {
  return hibernate_state == HIBERNATE_STATE_DORMANT;
}

void consider_hibernation(time_t now) {
  const bool accounting_enabled = accounting_is_enabled(get_options());
  // Kept to detect a change at the end, since one call can pass through several states.
  const hibernate_state_t prev = hibernate_state;

  if (hibernate_state == HIBERNATE_STATE_EXITING) {
    vek_assert(shutdown_time);
    if (now < shutdown_time)
      return;
    log_notice(LD_BUG, "Mainloop did not catch shutdown event; exiting.");
    vek_shutdown_event_loop_and_exit(0);
    return;
  }
  // Tested before the awake block so that a process woken here has its limits checked in the same
  // call. With accounting switched off the deadline no longer holds it back.
  if (hibernate_state == HIBERNATE_STATE_DORMANT) {
    vek_assert(hibernate_end_time);
    if (accounting_enabled && now < hibernate_end_time)
      return;
    hibernate_end_time_elapsed(now);
  }
  if (hibernate_state == HIBERNATE_STATE_AWAKE ||
      hibernate_state == HIBERNATE_STATE_INITIAL) {
    // The soft limit is asked first, so a process over it turns soft even before its wake time.
    if (accounting_soft_limit_reached()) {
      log_notice(LD_ACCT,
                 "Bandwidth soft limit reached; commencing hibernation. No "
                 "new connections will be accepted");
      hibernate_begin(HIBERNATE_STATE_LOWBANDWIDTH, now);
    } else if (accounting_enabled && now < accounting_vars().interval_wake) {
      char wake[ISO_TIME_LEN + 1];
      format_local_iso_time(wake, accounting_vars().interval_wake);
      log_notice(LD_ACCT,
                 "Commencing hibernation. We will wake up at %s local time.",
                 wake);
      hibernate_go_dormant(now);
    } else if (hibernate_state == HIBERNATE_STATE_INITIAL) {
      hibernate_end(HIBERNATE_STATE_AWAKE);
    }
  }
  // Not an else branch: a process that turned soft just above goes on to dormant in this same call
  // if the hard limit is reached too.
  if (hibernate_state == HIBERNATE_STATE_LOWBANDWIDTH) {
    if (!accounting_enabled)
      hibernate_end_time_elapsed(now);
    else if (accounting_hard_limit_reached())
      hibernate_go_dormant(now);
    else if (hibernate_end_time <= now)
      hibernate_end_time_elapsed(now);
  }
  // Reports only the net change: awake to soft to dormant within one call sends a single "HARD".
  if (hibernate_state != prev) {
    control_event_server_status(LOG_NOTICE, "HIBERNATION_STATUS STATUS=%s",
                                state_name(hibernate_state));
    // Leaving the initial state is reported to controllers but doesn't rescan the periodic events.
    if (prev != HIBERNATE_STATE_INITIAL)
      rescan_periodic_events(get_options());
  }
}

void accounting_free_all(void) {
  mainloop_event_free(wakeup_event);
  hibernate_state = HIBERNATE_STATE_INITIAL;
  hibernate_end_time = 0;
  shutdown_time = 0;
}

hibernate_state_t hibernate_get_state(void) { return hibernate_state; }

time_t hibernate_get_end_time(void) { return hibernate_end_time; }

const char *hibernate_state_name(void) { return state_name(hibernate_state); }

void hibernate_reset_for_testing(void) {
  accounting_free_all();
  // Assigning through the returned reference puts every count and interval time back to 0.
  accounting_vars() = accounting_vars_t{};
}
