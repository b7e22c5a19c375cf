// Test helper: monotonic clocks that stand still until the test moves
// them. Installing resets the clocks so that their zero point is read
// from this clock; removing restores the system's. Header-only; link
// vek_time.
#pragma once

#include <cstdint>
#include <ctime>

#include "lib/time/compat_time.h"
#include "lib/time/compat_time_internal.h"

class mono_test_clock {
 public:
  static constexpr int64_t NS_PER_MSEC = 1000000;

  static void install() {
    monotime_set_clock_reader_for_testing(read);
    monotime_reset_for_testing();
    monotime_init();
  }
  static void remove() {
    monotime_set_clock_reader_for_testing(nullptr);
    monotime_reset_for_testing();
  }
  static void advance_msec(int64_t msec) { now_ns() += msec * NS_PER_MSEC; }
  // The reading in nanoseconds, for tests that go back as well.
  static int64_t &now_ns() {
    static int64_t ns = int64_t(9000) * 1000 * NS_PER_MSEC;
    return ns;
  }

 private:
  static int read(clockid_t, struct timespec *ts) {
    ts->tv_sec = time_t(now_ns() / (1000 * NS_PER_MSEC));
    ts->tv_nsec = long(now_ns() % (1000 * NS_PER_MSEC));
    return 0;
  }
};
