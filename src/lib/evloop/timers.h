// Short timers with 100-microsecond resolution for code that schedules,
// moves and cancels them far more often than they fire. They live in one
// hierarchical timing wheel driven by a single main-loop event, which is
// re-armed for the earliest expiry (at least once an hour).
//
// Ownership: timers belong to their creators, who disable or free them;
// the wheel never frees a timer. A callback may schedule, disable or free
// any timer, its own included. Main thread only.
#pragma once

#include <cstdint>

struct monotime_t;
struct timeval;
struct vek_timer_t;

// Called with the timer, its argument and the monotonic time read when the
// driver ran (the same for every callback of one run).
using timer_cb_fn_t = void (*)(vek_timer_t *timer, void *arg,
                               const monotime_t *now);

// Creates the wheel and its driver (the event base must exist). A second
// call is a bug and does nothing.
void timers_initialize(void);
// Frees the driver and the wheel; pending timers become idle (not freed).
void timers_shutdown(void);

// A new idle timer.
vek_timer_t *timer_new(timer_cb_fn_t cb, void *arg);
void timer_set_cb(vek_timer_t *t, timer_cb_fn_t cb, void *arg);
// Reads the callback and argument; either output may be NULL.
void timer_get_cb(const vek_timer_t *t, timer_cb_fn_t *cb_out,
                  void **arg_out);
// Makes T due after DELAY, moving it when already pending.
void timer_schedule(vek_timer_t *t, const timeval *delay);
// Makes T idle.
void timer_disable(vek_timer_t *t);
void timer_free_(vek_timer_t *t);  // accepts NULL; disables first
inline void timer_free(vek_timer_t *&t) {
  timer_free_(t);
  t = nullptr;
}
