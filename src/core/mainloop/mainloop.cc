// The main loop's turns, its counters and its shutdown, and the teardown
// that resets it all for another run. Periodic events first run one second
// after the loop starts.
#include "core/mainloop/mainloop.h"

#include <event2/event.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/bandwidth.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop_periodic.h"
#include "core/mainloop/netstatus.h"
#include "core/mainloop/periodic.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/relay/relay.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/time/compat_time.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Passes counted while MainloopStats is set.
uint64_t main_loop_success_count = 0;
uint64_t main_loop_error_count = 0;
uint64_t main_loop_idle_count = 0;

// MainloopStats as the turn began: each event-loop run is one pass.
bool loop_once_flag = false;
bool shutdown_pending = false;
int shutdown_exit_code = 0;
event *shutdown_watchdog_event = nullptr;
event *initial_rescan_timer = nullptr;
mainloop_event_t *scheduled_shutdown_event = nullptr;

// A shutdown must end the loop within this many seconds.
constexpr int SHUTDOWN_WATCHDOG_SECONDS = 10;

// Still dispatching ten seconds after a shutdown request: the process is
// stuck, and only an abort ends it.
void shutdown_did_not_work_callback(evutil_socket_t, short, void *) {
  vek_assert_unreached();
}

void initial_rescan_timer_cb(evutil_socket_t, short, void *) {
  vek_event_free(initial_rescan_timer);
  rescan_periodic_events(get_options());
}

void scheduled_shutdown_cb(mainloop_event_t *, void *) {
  log_notice(LD_GENERAL, "Clean shutdown finished. Exiting.");
  vek_shutdown_event_loop_and_exit(0);
}

// Arms a one-shot timer of SECONDS calling CB.
event *one_shot_timer(int seconds, event_callback_fn cb) {
  event *ev = event_new(vek_libevent_get_base(), -1, 0, cb, nullptr);
  const timeval tv = {seconds, 0};
  event_add(ev, &tv);
  return ev;
}

// One turn: refresh the cached time, run the event loop (one pass with
// MainloopStats), reclaim memory when the cell queues asked for it.
int run_main_loop_once(void) {
  errno = 0;
  loop_once_flag = get_options()->MainloopStats;
  update_approx_time(time(nullptr));
  int result =
      vek_libevent_run_event_loop(vek_libevent_get_base(), loop_once_flag);
  const int error = errno;
  if (mainloop_must_free_memory == 1) {
    cell_queues_reclaim_memory();
    result = 0;
  }
  return handle_event_loop_result(result, error, get_options()->MainloopStats);
}

}  // namespace

int handle_event_loop_result(int result, int error, bool count) {
  if (count) {
    if (result == 0)
      ++main_loop_success_count;
    else if (result == -1)
      ++main_loop_error_count;
    else if (result == 1)
      ++main_loop_idle_count;
  }
  if (result < 0) {
    if (error != EINTR && error != EINPROGRESS) {
      log_err(LD_NET, "libevent call with %s failed: %s [%d]",
              vek_libevent_get_method(), strerror(error), error);
      return -1;
    }
    vek_assert_nonfatal_once(error != EINPROGRESS);
    log_debug(LD_NET, "libevent call interrupted.");
  }
  return shutdown_pending ? 0 : 1;
}

int do_main_loop(void) {
  vek_assert(periodic_events_initialized());
  initialize_mainloop_events();
  periodic_events_connect_all();
  vek_event_free(initial_rescan_timer);
  initial_rescan_timer = one_shot_timer(1, initial_rescan_timer_cb);
  // A shutdown asked for while starting up (before the loop could see it)
  // still ends the run; vek_mainloop_free_all clears it for the next run.
  if (shutdown_pending)
    return shutdown_exit_code;
  for (;;) {
    const int r = run_main_loop_once();
    if (r == 1) continue;
    if (r == 0 || shutdown_pending) return shutdown_exit_code;
    return -1;
  }
}

void vek_shutdown_event_loop_and_exit(int exit_code) {
  if (shutdown_pending) return;
  shutdown_pending = true;
  shutdown_exit_code = exit_code;
  if (!vek_libevent_is_initialized()) return;
  vek_event_free(shutdown_watchdog_event);
  shutdown_watchdog_event =
      one_shot_timer(SHUTDOWN_WATCHDOG_SECONDS, shutdown_did_not_work_callback);
  vek_libevent_exit_loop_after_callback(vek_libevent_get_base());
}

bool vek_event_loop_shutdown_is_pending(void) { return shutdown_pending; }

void mainloop_schedule_shutdown(int delay_sec) {
  if (!scheduled_shutdown_event)
    scheduled_shutdown_event =
        mainloop_event_new(scheduled_shutdown_cb, nullptr);
  const timeval delay = {delay_sec, 0};
  mainloop_event_schedule(scheduled_shutdown_event, &delay);
}

void reset_main_loop_counters(void) {
  main_loop_success_count = 0;
  main_loop_error_count = 0;
  main_loop_idle_count = 0;
}

uint64_t get_main_loop_success_count(void) { return main_loop_success_count; }
uint64_t get_main_loop_error_count(void) { return main_loop_error_count; }
uint64_t get_main_loop_idle_count(void) { return main_loop_idle_count; }

void vek_mainloop_free_all(void) {
  connection_lists_free_all();
  periodic_events_free_mainloop_handles();
  vek_event_free(shutdown_watchdog_event);
  vek_event_free(initial_rescan_timer);
  mainloop_event_free(scheduled_shutdown_event);
  reset_bytes_read_and_written();
  connection_bucket_free_all();
  reset_main_loop_counters();
  note_that_we_maybe_cant_complete_circuits();
  mainloop_notify_free_all();
  loop_once_flag = false;
  shutdown_pending = false;
  shutdown_exit_code = 0;
}

namespace {

// The wall-clock second update_current_time saw last (0: never), the
// coarse monotonic reading taken then, and the uptime counted from the
// small forward steps between them.
time_t last_seen_second = 0;
monotime_coarse_t last_seen_mono = {};
long uptime_seconds = 0;

// A jump the monotonic clock made too (within 3 seconds) was idle time,
// not a suspension or a change of the clock.
bool monotonic_clock_kept_up(const monotime_coarse_t &before,
                             const monotime_coarse_t &after,
                             time_t elapsed) {
  const monotime_t a = {before.sec, before.nsec};
  const monotime_t b = {after.sec, after.nsec};
  const int64_t mono = monotime_diff_msec(&a, &b) / 1000;
  return std::llabs(mono - int64_t(elapsed)) < 3;
}

}  // namespace

void update_current_time(time_t now) {
  if (now == last_seen_second)
    return;
  const time_t elapsed = last_seen_second ? now - last_seen_second : 0;
  const monotime_coarse_t previous_mono = last_seen_mono;
  monotime_coarse_get(&last_seen_mono);

  if (std::llabs(int64_t(elapsed)) >= 20 && is_participating_on_network())
    netstatus_note_clock_jumped(elapsed);
  if (elapsed < -100) {
    circuit_note_clock_jumped(elapsed, false);
  } else if (elapsed >= 100) {
    const bool idle =
        monotonic_clock_kept_up(previous_mono, last_seen_mono, elapsed);
    if (!idle || elapsed >= 3600)
      circuit_note_clock_jumped(elapsed, idle);
  } else if (elapsed > 0) {
    uptime_seconds += elapsed;
  }
  update_approx_time(now);
  last_seen_second = now;
}

long get_uptime(void) { return uptime_seconds; }

void reset_uptime(void) { uptime_seconds = 0; }
