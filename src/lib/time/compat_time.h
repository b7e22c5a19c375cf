// Monotonic time: a precise clock (CLOCK_MONOTONIC) and a cheap coarse one
// (CLOCK_MONOTONIC_COARSE, or the precise clock where the coarse one does
// not work), for timers, rate limits, timeouts and statistics. Readings are
// plain values the caller owns; differences come in ns, us and ms; the
// absolute readings count from the moment the clocks were initialised.
// A coarse "stamp" packs a coarse reading into 32 bits in units of 2^20 ns
// (953 units are treated as one second) for per-object timestamps.
//
// Threads: readings and conversions are reentrant. monotime_init runs once
// on the main thread during start-up (the time subsystem's initialize hook).
#pragma once

#include <cstdint>

// A precise reading; all-zero means "unset".
struct monotime_t {
  int64_t sec;
  int64_t nsec;
};

// A coarse reading; all-zero means "unset".
struct monotime_coarse_t {
  int64_t sec;
  int64_t nsec;
};

// Initialises the clocks and their zero point; later calls do nothing.
void monotime_init(void);

// Read the precise / coarse clock. A clock that cannot be read ends the
// process.
void monotime_get(monotime_t *out);
void monotime_coarse_get(monotime_coarse_t *out);

void monotime_zero(monotime_t *out);
// 1 when val is unset, else 0.
int monotime_is_zero(const monotime_t *val);

// *out = *val plus msec milliseconds. The nanoseconds are carried into the
// seconds only when they exceed 10^9, so exactly 10^9 is left as it is.
void monotime_add_msec(monotime_t *out, const monotime_t *val, uint32_t msec);

// end minus start; positive microsecond and millisecond differences are
// rounded up.
int64_t monotime_diff_nsec(const monotime_t *start, const monotime_t *end);
int64_t monotime_diff_usec(const monotime_t *start, const monotime_t *end);
int64_t monotime_diff_msec(const monotime_t *start, const monotime_t *end);

// end minus start in milliseconds, computed modulo 2^32 for hot paths.
int32_t monotime_coarse_diff_msec32_(const monotime_coarse_t *start,
                                     const monotime_coarse_t *end);

// Time since monotime_init (which runs first, with a bug report, if it has
// not run yet), truncated to the unit.
uint64_t monotime_absolute_nsec(void);
uint64_t monotime_absolute_usec(void);
uint64_t monotime_absolute_msec(void);
uint64_t monotime_absolute_sec(void);
uint64_t monotime_coarse_absolute_nsec(void);
uint64_t monotime_coarse_absolute_usec(void);
uint64_t monotime_coarse_absolute_msec(void);
uint64_t monotime_coarse_absolute_sec(void);

// The 32-bit stamp of a coarse reading / of now (wraps after ~52 days).
uint32_t monotime_coarse_to_stamp(const monotime_coarse_t *val);
uint32_t monotime_coarse_get_stamp(void);

// Conversions between stamp units and milliseconds (953 units a second).
uint64_t monotime_coarse_stamp_units_to_approx_msec(uint64_t units);
uint64_t monotime_msec_to_approx_coarse_stamp_units(uint64_t msec);

// Sleeps for msec milliseconds, resuming after interruptions by signals.
void vek_sleep_msec(int msec);
