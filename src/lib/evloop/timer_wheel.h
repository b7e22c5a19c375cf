// The hierarchical timing wheel under timers.h, on a clock counted in
// ticks (100 microseconds each): 5 levels of 64 slots, each slot a
// first-in first-out list, a pending bit per slot, and a list of timers
// that are due. The driver (timers.cc) turns monotonic time into ticks;
// tests drive a wheel directly in ticks. Main thread only.
#pragma once

#include <cstdint>

#include "lib/evloop/timers.h"

inline constexpr int TIMER_WHEEL_BITS = 6;
inline constexpr int TIMER_WHEEL_LEN = 1 << TIMER_WHEEL_BITS;  // slots
inline constexpr int TIMER_WHEEL_NUM = 5;                      // levels
// Distances beyond this are filed as if they were this far.
inline constexpr uint64_t TIMER_WHEEL_MAX_DIST = (uint64_t(1) << 30) - 1;

// A first-in first-out list of timers.
struct timer_list_t {
  vek_timer_t *first;
  vek_timer_t **last;  // link where the next timer goes
};

struct vek_timer_t {
  uint32_t flags;        // always 0: every delay is relative
  uint64_t expires;      // tick at which the timer is due
  timer_list_t *pending;  // the list it is on; NULL when idle
  vek_timer_t *next;      // following timer of the list
  vek_timer_t **prevp;    // the link that points at this timer
  timer_cb_fn_t callback;
  void *callback_arg;  // borrowed
};

struct timer_wheel_t {
  timer_list_t wheel[TIMER_WHEEL_NUM][TIMER_WHEEL_LEN];
  timer_list_t expired;
  uint64_t pending[TIMER_WHEEL_NUM];  // bit s of word l: slot l,s non-empty
  uint64_t curtime;                   // current tick
};

// Empty lists, no bits, tick 0.
void timer_wheel_init(timer_wheel_t *w);
// Makes every timer of W idle; W stays usable once re-initialised.
void timer_wheel_forget_all(timer_wheel_t *w);

// Files T at tick EXPIRES (due at once when not after the current tick).
void timer_wheel_file(timer_wheel_t *w, vek_timer_t *t, uint64_t expires);
// Takes T off the wheel when it is pending.
void timer_wheel_remove(timer_wheel_t *w, vek_timer_t *t);
// Moves the wheel to tick NOW (not before the current tick): every timer
// due by then ends on the expired list.
void timer_wheel_advance(timer_wheel_t *w, uint64_t now);
// Ticks from the current tick until the driver must run: a lower bound of
// the earliest expiry; UINT64_MAX when nothing is pending.
uint64_t timer_wheel_next_expiry(const timer_wheel_t *w);

// Advances to NOW and files T DELAY ticks after it. True when T is due
// before the earliest expiry the wheel had (the driver must be re-armed).
bool timer_wheel_schedule(timer_wheel_t *w, vek_timer_t *t, uint64_t now,
                          uint64_t delay);
// One run of the driver at tick NOW: advances, then calls every due timer
// (made idle first) with NOW_TIME until none is due.
void timer_wheel_run(timer_wheel_t *w, uint64_t now,
                     const monotime_t *now_time);
