// The state-saving event: it saves when the state is due and then sleeps
// until the state's next write time (a day at most), so a change marked
// dirty reaches the disk without polling.
#include "core/mainloop/mainloop.h"

#include <event2/event.h>
#include <sys/time.h>

#include <cstdlib>

#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/wallclock/approx_time.h"

namespace {

save_state_fn_t save_state_fn = nullptr;
mainloop_event_t *save_state_ev = nullptr;

int main_loop_exit_value = 0;
bool main_loop_should_exit = false;
mainloop_event_t *shutdown_ev = nullptr;

void save_state_cb(mainloop_event_t *ev, void *) {
  if (!save_state_fn)
    return;
  time_t now = time(nullptr);
  update_approx_time(now);
  timeval tv = {save_state_fn(now), 0};
  if (tv.tv_sec < 1)
    tv.tv_sec = 1;
  mainloop_event_schedule(ev, &tv);
}

// Creates the state-saving event and runs it once at the next turn of the
// loop (start of the main loop).
void mainloop_start_state_save(void) {
  if (!save_state_ev)
    save_state_ev = mainloop_event_new(save_state_cb, nullptr);
  mainloop_event_activate(save_state_ev);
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
  main_loop_should_exit = false;
  main_loop_exit_value = 0;
  mainloop_start_state_save();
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

void mainloop_set_save_state_fn(save_state_fn_t fn) { save_state_fn = fn; }

void reschedule_or_state_save(void) {
  if (save_state_ev)
    mainloop_event_activate(save_state_ev);
}

void mainloop_free_all(void) {
  mainloop_event_free(save_state_ev);
  mainloop_event_free(shutdown_ev);
  main_loop_should_exit = false;
}

// Wall-clock jumps are not reported yet: nothing reacts to them.
void update_current_time(time_t now) { update_approx_time(now); }
