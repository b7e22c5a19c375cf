// The turn of the main loop: starting it (periodic events first run one
// second after the loop starts), asking it to stop, and the watchdog that
// ends a shutdown that hangs.
#include "core/mainloop/mainloop.h"

#include <event2/event.h>
#include <sys/time.h>

#include <cstdlib>

#include "app/config/config.h"
#include "core/mainloop/mainloop_periodic.h"
#include "core/mainloop/periodic.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/wallclock/approx_time.h"

namespace {

int main_loop_exit_value = 0;
bool main_loop_should_exit = false;
mainloop_event_t *shutdown_ev = nullptr;

mainloop_event_t *initial_rescan_ev = nullptr;

void initial_rescan_cb(mainloop_event_t *, void *) {
  rescan_periodic_events(get_options());
}

// Periodic events start one second after the loop starts.
void arm_initial_rescan(void) {
  if (!initial_rescan_ev)
    initial_rescan_ev = mainloop_event_new(initial_rescan_cb, nullptr);
  const timeval one_second = {1, 0};
  mainloop_event_schedule(initial_rescan_ev, &one_second);
}

// A clean exit that hangs (a callback that never returns control) is cut
// short ten seconds later.
void shutdown_did_not_work_cb(evutil_socket_t, short, void *) {
  log_err(LD_GENERAL, "Shutdown did not finish in time; exiting now.");
  exit(1);
}

void shutdown_event_cb(mainloop_event_t *, void *) {
  event_base *base = vek_libevent_get_base();
  timeval ten_seconds = {10, 0};
  event_base_once(base, -1, EV_TIMEOUT, shutdown_did_not_work_cb, nullptr,
                  &ten_seconds);
  vek_libevent_exit_loop_after_callback(base);
}

}  // namespace

int do_main_loop(void) {
  vek_assert(periodic_events_initialized());
  periodic_events_connect_all();
  arm_initial_rescan();
  main_loop_should_exit = false;
  main_loop_exit_value = 0;
  const int r = vek_libevent_run_event_loop(vek_libevent_get_base(), 0);
  if (main_loop_should_exit)
    return main_loop_exit_value;
  log_err(LD_GENERAL, "The event loop stopped unexpectedly (%d).", r);
  return -1;
}

void vek_shutdown_event_loop_and_exit(int exit_code) {
  if (main_loop_should_exit)
    return;
  main_loop_should_exit = true;
  main_loop_exit_value = exit_code;
  if (!shutdown_ev)
    shutdown_ev = mainloop_event_postloop_new(shutdown_event_cb, nullptr);
  mainloop_event_activate(shutdown_ev);
}

bool vek_event_loop_shutdown_is_pending(void) { return main_loop_should_exit; }

void mainloop_free_all(void) {
  periodic_events_free_mainloop_handles();
  mainloop_event_free(initial_rescan_ev);
  mainloop_event_free(shutdown_ev);
  main_loop_should_exit = false;
}

// Wall-clock jumps are not reported yet: nothing reacts to them.
void update_current_time(time_t now) { update_approx_time(now); }
