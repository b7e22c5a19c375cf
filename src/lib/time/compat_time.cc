/*
 * Reads the monotonic clocks through one replaceable reader and turns the readings into
 * differences, elapsed times and 32-bit stamps. Initialisation probes the coarse clock, then
 * stores a zero point for each clock, from which the absolute functions measure. Once the coarse
 * clock has been found not to work, a shared flag sends coarse readings to the precise clock.
 * Initialisation must finish before other threads ask for absolute times, because the zero points
 * are plain variables without locking.
 */
#include "lib/time/compat_time.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/time/compat_time_internal.h"

namespace {

constexpr int64_t NSEC_PER_SEC = 1000000000;
constexpr int64_t NSEC_PER_MSEC = 1000000;

// Written once during start-up (the fallback flag possibly later, by the
// first failing coarse read) and read from any thread.
std::atomic<bool> monotime_initialized{false};
std::atomic<bool> monotime_coarse_fallback{false};
std::atomic<monotime_clock_reader_t> clock_reader{clock_gettime};

monotime_t initialized_at;
monotime_coarse_t initialized_at_coarse;

template <typename T>
void from_timespec(T *out, const struct timespec &ts) {
  out->sec = ts.tv_sec;
  out->nsec = ts.tv_nsec;
}

int read_clock(clockid_t clock, struct timespec *ts) {
  return clock_reader.load(std::memory_order_relaxed)(clock, ts);
}

// end minus start, for either kind of reading.
template <typename T>
int64_t diff_nsec(const T &start, const T &end) {
  // The nanosecond part may be negative and the sum still holds: from 1 s 900000000 ns to 2 s
  // 100000000 ns is 1000000000 - 800000000 = 200000000.
  return (end.sec - start.sec) * NSEC_PER_SEC + end.nsec - start.nsec;
}

void ensure_initialized(void) {
  if (BUG(monotime_initialized == 0))
    monotime_init();
}

}  // namespace

void monotime_init(void) {
  if (monotime_initialized)
    return;
  struct timespec ts;
  if (read_clock(CLOCK_MONOTONIC_COARSE, &ts) < 0) {
    log_info(LD_GENERAL,
             "CLOCK_MONOTONIC_COARSE isn't working (%s); "
             "falling back to CLOCK_MONOTONIC.",
             strerror(errno));
    monotime_coarse_fallback = true;
  }
  monotime_initialized = true;
  monotime_get(&initialized_at);
  monotime_coarse_get(&initialized_at_coarse);
}

void monotime_get(monotime_t *out) {
  struct timespec ts;
  int r = read_clock(CLOCK_MONOTONIC, &ts);
  vek_assert(r == 0);
  from_timespec(out, ts);
}

void monotime_coarse_get(monotime_coarse_t *out) {
  struct timespec ts;
  int r;
  if (!monotime_coarse_fallback) {
    r = read_clock(CLOCK_MONOTONIC_COARSE, &ts);
    if (r == 0) {
      from_timespec(out, ts);
      return;
    }
    // EINVAL means the system does not support this clock, which the precise one can replace;
    // another error ends the process.
    if (errno != EINVAL)
      vek_assert(r == 0);
    log_warn(LD_BUG,
             "Falling back to non-coarse monotonic time %s initial "
             "system start?",
             monotime_initialized ? "after" : "without");
    monotime_coarse_fallback = true;
  }
  r = read_clock(CLOCK_MONOTONIC, &ts);
  vek_assert(r == 0);
  from_timespec(out, ts);
}

void monotime_zero(monotime_t *out) { *out = monotime_t{}; }

int monotime_is_zero(const monotime_t *val) {
  return val->sec == 0 && val->nsec == 0;
}

void monotime_add_msec(monotime_t *out, const monotime_t *val, uint32_t msec) {
  out->sec = val->sec + msec / 1000;
  out->nsec = val->nsec + int64_t(msec % 1000) * NSEC_PER_MSEC;
  if (out->nsec > NSEC_PER_SEC) {
    out->nsec -= NSEC_PER_SEC;
    out->sec += 1;
  }
}

int64_t monotime_diff_nsec(const monotime_t *start, const monotime_t *end) {
  return diff_nsec(*start, *end);
}

int64_t monotime_diff_usec(const monotime_t *start, const monotime_t *end) {
  // Adding 999 before the division rounds up: 1 ns gives 1 us and 1001 ns gives 2, while -1 ns
  // gives 0.
  return (diff_nsec(*start, *end) + 999) / 1000;
}

int64_t monotime_diff_msec(const monotime_t *start, const monotime_t *end) {
  return (diff_nsec(*start, *end) + 999999) / NSEC_PER_MSEC;
}

int32_t monotime_coarse_diff_msec32_(const monotime_coarse_t *start,
                                     const monotime_coarse_t *end) {
  // From 1 s 900 ms to 2 s 100 ms, dsec is 1 and dmsec is -800, giving 200. The result is right
  // only while the true difference fits in 32 signed bits, about 24 days either way.
  const uint32_t dsec = uint32_t(end->sec) - uint32_t(start->sec);
  const int32_t dmsec = int32_t((end->nsec - start->nsec) / NSEC_PER_MSEC);
  return int32_t(dsec * 1000u + uint32_t(dmsec));
}

uint64_t monotime_absolute_nsec(void) {
  ensure_initialized();
  monotime_t now;
  monotime_get(&now);
  return uint64_t(diff_nsec(initialized_at, now));
}

uint64_t monotime_absolute_usec(void) { return monotime_absolute_nsec() / 1000; }

uint64_t monotime_absolute_msec(void) {
  return monotime_absolute_nsec() / NSEC_PER_MSEC;
}

uint64_t monotime_absolute_sec(void) {
  return monotime_absolute_nsec() / NSEC_PER_SEC;
}

uint64_t monotime_coarse_absolute_nsec(void) {
  ensure_initialized();
  monotime_coarse_t now;
  monotime_coarse_get(&now);
  return uint64_t(diff_nsec(initialized_at_coarse, now));
}

uint64_t monotime_coarse_absolute_usec(void) {
  return monotime_coarse_absolute_nsec() / 1000;
}

uint64_t monotime_coarse_absolute_msec(void) {
  return monotime_coarse_absolute_nsec() / NSEC_PER_MSEC;
}

uint64_t monotime_coarse_absolute_sec(void) {
  return monotime_coarse_absolute_nsec() / NSEC_PER_SEC;
}

// One stamp unit is 2^20 ns; treating 953 of them as a second keeps the
// conversion to a shift.
constexpr uint32_t STAMP_UNITS_PER_SEC = 953;
constexpr int STAMP_NSEC_SHIFT = 20;

uint32_t monotime_coarse_to_stamp(const monotime_coarse_t *val) {
  const uint32_t sec = uint32_t(val->sec);
  const uint32_t nsec = uint32_t(val->nsec);
  // The shifted part runs from 0 to 953, so the end of a second can share its stamp with the start
  // of the next but does not pass it. For 2 s 500000000 ns the stamp is 1906 + 476 = 2382.
  return sec * STAMP_UNITS_PER_SEC + (nsec >> STAMP_NSEC_SHIFT);
}

uint32_t monotime_coarse_get_stamp(void) {
  monotime_coarse_t now;
  monotime_coarse_get(&now);
  return monotime_coarse_to_stamp(&now);
}

uint64_t monotime_coarse_stamp_units_to_approx_msec(uint64_t units) {
  // Multiplying first keeps the precision: 476 units give 499 ms, whereas dividing first would
  // give 0.
  return units * 1000 / STAMP_UNITS_PER_SEC;
}

uint64_t monotime_msec_to_approx_coarse_stamp_units(uint64_t msec) {
  return msec * STAMP_UNITS_PER_SEC / 1000;
}

void vek_sleep_msec(int msec) {
  struct timespec ts = {.tv_sec = msec / 1000,
                        .tv_nsec = (msec % 1000) * NSEC_PER_MSEC};
  // nanosleep stores the unslept time back into ts, so a retry sleeps only the remainder. A
  // negative msec fails with EINVAL and returns at once.
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

void monotime_set_clock_reader_for_testing(monotime_clock_reader_t reader) {
  clock_reader = reader ? reader : clock_gettime;
}

void monotime_reset_for_testing(void) {
  // The clock reader and the old zero points stay in place; the next monotime_init overwrites the
  // zero points.
  monotime_initialized = false;
  monotime_coarse_fallback = false;
}
