// The driver of the process's timer wheel: one main-loop event, re-armed
// for the earliest expiry, that turns monotonic time into wheel ticks.
#include "lib/evloop/timers.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/evloop/timer_wheel.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/time/compat_time.h"

namespace {

constexpr uint64_t USEC_PER_TICK = 100;
constexpr uint64_t TICKS_PER_SEC = 1000000 / USEC_PER_TICK;
// The driver wakes at least this often.
constexpr uint64_t MAX_SLEEP_TICKS = 3600 * TICKS_PER_SEC;

timer_wheel_t *global_timeouts = nullptr;  // owned (system allocator)
mainloop_event_t *global_timer_event = nullptr;
monotime_t start_of_time;

// Rounds up to whole ticks: 250 microseconds after the start is tick 3. A time at or before the
// start is tick 0.
uint64_t tick_of(const monotime_t *now) {
  const int64_t usec = monotime_diff_usec(&start_of_time, now);
  return usec > 0 ? (uint64_t(usec) + USEC_PER_TICK - 1) / USEC_PER_TICK : 0;
}

void rearm_driver() {
  // The cap also covers an empty wheel, whose next expiry is UINT64_MAX, and keeps the
  // multiplication below from overflowing. 25000 ticks become 2 seconds and 500000 microseconds.
  const uint64_t ticks =
      std::min(timer_wheel_next_expiry(global_timeouts), MAX_SLEEP_TICKS);
  timeval delay;
  delay.tv_sec = time_t(ticks / TICKS_PER_SEC);
  delay.tv_usec = suseconds_t((ticks * USEC_PER_TICK) % 1000000);
  mainloop_event_schedule(global_timer_event, &delay);
}

// Reads the clock, advances the wheel and re-arms the driver.
void advance_and_rearm() {
  monotime_t now;
  monotime_get(&now);
  // The next expiry is counted from the wheel's current tick, so the wheel must be brought up to
  // date before the driver is armed.
  timer_wheel_advance(global_timeouts, tick_of(&now));
  rearm_driver();
}

void timer_driver_cb(mainloop_event_t *, void *) {
  monotime_t now;
  monotime_get(&now);
  timer_wheel_run(global_timeouts, tick_of(&now), &now);
  // The clock is read again because the callbacks took time. A timer that came due meanwhile lands
  // on the expired list, which re-arms the driver with no delay.
  advance_and_rearm();
}

}  // namespace

void timers_initialize(void) {
  if (BUG(global_timeouts))
    return;
  // Comes from malloc, so the shutdown must release it with free.
  global_timeouts =
      static_cast<timer_wheel_t *>(malloc(sizeof(timer_wheel_t)));
  if (!global_timeouts) {
    log_err(LD_BUG, "Unable to open timer backend: %s", strerror(errno));
    vek_assert(0);
  }
  timer_wheel_init(global_timeouts);
  monotime_init();
  // Every tick is counted from this moment, so it must be set before the first call of tick_of.
  monotime_get(&start_of_time);
  global_timer_event = mainloop_event_new(timer_driver_cb, nullptr);
  vek_assert(global_timer_event);
  advance_and_rearm();
}

void timers_shutdown(void) {
  mainloop_event_free(global_timer_event);
  if (global_timeouts) {
    // Timers outlive the wheel. Unlinking them clears their pointers into it, so a later
    // timer_free_ finds them idle.
    timer_wheel_forget_all(global_timeouts);
    free(global_timeouts);
    global_timeouts = nullptr;
  }
}

vek_timer_t *timer_new(timer_cb_fn_t cb, void *arg) {
  auto *t = vek_new_zero<vek_timer_t>();
  timer_set_cb(t, cb, arg);
  return t;
}

void timer_set_cb(vek_timer_t *t, timer_cb_fn_t cb, void *arg) {
  t->callback = cb;
  t->callback_arg = arg;
}

void timer_get_cb(const vek_timer_t *t, timer_cb_fn_t *cb_out,
                  void **arg_out) {
  if (cb_out)
    *cb_out = t->callback;
  if (arg_out)
    *arg_out = t->callback_arg;
}

// The delay is rounded down to ticks: 250 microseconds become 2, and anything under 100 becomes 0.
// Even then the callback is run by the driver from the loop, not from here.
void timer_schedule(vek_timer_t *t, const timeval *delay) {
  vek_assert(global_timeouts);
  monotime_t now;
  monotime_get(&now);
  const uint64_t delay_ticks =
      (uint64_t(delay->tv_sec) * 1000000 + uint64_t(delay->tv_usec)) /
      USEC_PER_TICK;
  // The driver is re-armed only for an earlier expiry. If T moves later, the driver still wakes at
  // the old time, finds nothing due and arms itself again.
  if (timer_wheel_schedule(global_timeouts, t, tick_of(&now), delay_ticks))
    advance_and_rearm();
}

void timer_disable(vek_timer_t *t) {
  // An idle timer must not reach the wheel, whose pointer is null after timers_shutdown. The
  // driver is left armed; a wake-up with nothing due is harmless.
  if (t->pending)
    timer_wheel_remove(global_timeouts, t);
}

void timer_free_(vek_timer_t *t) {
  if (!t)
    return;
  timer_disable(t);
  vek_free_(t);
}
