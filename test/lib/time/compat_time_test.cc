/*
 * Tests the monotonic clock wrappers through a replaceable clock reader, then the arithmetic on
 * fixed values. fake_clock notes which clocks are requested and can make the coarse one fail,
 * which shows when the code falls back to CLOCK_MONOTONIC and what it logs. The fixture installs
 * the fake and resets the module's state around its tests, because both are global. The plain
 * Monotime tests need neither, as they only compute with the times they are given.
 */
#include "lib/time/compat_time.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "lib/time/compat_time_internal.h"
#include "lib/time/time_sys.h"
#include "support/log_capture.h"

namespace {

// A clock reader that records the clocks asked for and fails the coarse
// clock with a chosen errno (0: works).
struct fake_clock {
  // Static because the reader is passed as a plain function and has no object to keep state in;
  // SetUp has to reset both members between tests.
  static inline int coarse_errno = 0;
  static inline std::vector<clockid_t> asked;
  static int read(clockid_t clock, struct timespec *ts) {
    asked.push_back(clock);
    if (clock == CLOCK_MONOTONIC_COARSE && coarse_errno) {
      errno = coarse_errno;
      return -1;
    }
    return clock_gettime(clock, ts);
  }
};

class MonotimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_clock::coarse_errno = 0;
    fake_clock::asked.clear();
    monotime_set_clock_reader_for_testing(fake_clock::read);
    monotime_reset_for_testing();
  }
  void TearDown() override {
    monotime_set_clock_reader_for_testing(nullptr);
    monotime_reset_for_testing();
  }
  log_capture logs;
};

TEST_F(MonotimeTest, CoarseClockUsedWhenItWorks) {
  monotime_init();
  // Initialisation reads the clocks too, so the record is emptied to leave only what
  // monotime_coarse_get asks for.
  fake_clock::asked.clear();
  monotime_coarse_t c;
  monotime_coarse_get(&c);
  EXPECT_EQ(std::vector<clockid_t>{CLOCK_MONOTONIC_COARSE}, fake_clock::asked);
  EXPECT_EQ(0u, logs.size());
}

TEST_F(MonotimeTest, BrokenCoarseClockAtInitFallsBackQuietly) {
  fake_clock::coarse_errno = EINVAL;
  monotime_init();
  EXPECT_TRUE(logs.has("CLOCK_MONOTONIC_COARSE isn't working (Invalid "
                       "argument); falling back to CLOCK_MONOTONIC."));
  fake_clock::asked.clear();
  monotime_coarse_t c;
  monotime_coarse_get(&c);
  EXPECT_EQ(std::vector<clockid_t>{CLOCK_MONOTONIC}, fake_clock::asked);
  // The capital letter matters: the init message contains "falling back", while the message for a
  // failure during a later read starts with "Falling back".
  EXPECT_FALSE(logs.has("Falling back"));
}

TEST_F(MonotimeTest, CoarseClockFailingLaterFallsBackOnce) {
  struct Row {
    const char *name;
    bool initialized;
    const char *when;
  } rows[] = {{"after init", true, "after"},
              {"before init", false, "without"}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    monotime_reset_for_testing();
    // The coarse clock works while monotime_init runs and breaks only afterwards, so the failure
    // is first met by monotime_coarse_get.
    fake_clock::coarse_errno = 0;
    if (row.initialized)
      monotime_init();
    log_capture logs_of_row;
    fake_clock::coarse_errno = EINVAL;
    monotime_coarse_t c;
    monotime_coarse_get(&c);
    EXPECT_TRUE(logs_of_row.has(
        std::string("Falling back to non-coarse monotonic time ") + row.when +
        " initial system start?"));
    // The second read must go straight to CLOCK_MONOTONIC without trying the coarse clock again,
    // and must add no log line.
    const size_t logged = logs_of_row.size();
    fake_clock::asked.clear();
    monotime_coarse_get(&c);
    EXPECT_EQ(std::vector<clockid_t>{CLOCK_MONOTONIC}, fake_clock::asked);
    EXPECT_EQ(logged, logs_of_row.size());
  }
}

TEST_F(MonotimeTest, AbsoluteReadingsCountFromInit) {
  monotime_init();
  const uint64_t ns = monotime_absolute_nsec();
  vek_sleep_msec(20);
  EXPECT_GE(monotime_absolute_nsec() - ns, 20000000u);
  EXPECT_GE(monotime_absolute_msec(), 20u);
  EXPECT_LT(monotime_absolute_sec(), 60u);
  // The coarse clock advances only once per kernel tick, so it can lag the 20 ms sleep; the bound
  // is therefore 10.
  EXPECT_GE(monotime_coarse_absolute_msec(), 10u);
}

TEST_F(MonotimeTest, AbsoluteReadingBeforeInitReportsBug) {
  // Reading without monotime_init is a caller's bug, which is logged and does not end the process.
  monotime_absolute_usec();
  EXPECT_TRUE(logs.has("!(monotime_initialized == 0)"));
}

TEST_F(MonotimeTest, SubsystemRowInitialises) {
  EXPECT_STREQ("time", sys_time.name);
  EXPECT_EQ(-80, sys_time.level);
  EXPECT_EQ(0, sys_time.initialize());
  monotime_absolute_usec();
  EXPECT_EQ(0u, logs.size());
}

TEST(Monotime, Differences) {
  struct Row {
    const char *name;
    monotime_t a, b;
    int64_t ns, us, ms;
  } rows[] = {
      {"zero", {5, 0}, {5, 0}, 0, 0, 0},
      {"one ns", {5, 0}, {5, 1}, 1, 1, 1},
      {"one ms", {5, 0}, {5, 1000000}, 1000000, 1000, 1},
      {"across seconds", {5, 999999999}, {7, 1}, 1000000002, 1000001, 1001},
      {"backwards", {7, 0}, {5, 0}, -2000000000, -1999999, -1999},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.ns, monotime_diff_nsec(&row.a, &row.b));
    EXPECT_EQ(row.us, monotime_diff_usec(&row.a, &row.b));
    EXPECT_EQ(row.ms, monotime_diff_msec(&row.a, &row.b));
  }
}

TEST(Monotime, AddMsecCarriesOnlyPastOneSecond) {
  const monotime_t base = {5, 600000000};
  monotime_t out;
  // 1500 ms adds 1 s and 500000000 ns; the nanoseconds reach 1100000000, so one more second is
  // carried, giving 7 s and 100000000 ns. Adding 400 ms reaches exactly 1000000000, which stays in
  // nsec.
  monotime_add_msec(&out, &base, 1500);
  EXPECT_EQ(7, out.sec);
  EXPECT_EQ(100000000, out.nsec);
  monotime_add_msec(&out, &base, 400);
  EXPECT_EQ(5, out.sec);
  EXPECT_EQ(1000000000, out.nsec);
}

TEST(Monotime, ZeroAndCoarseDiff32) {
  monotime_t t = {3, 4};
  EXPECT_EQ(0, monotime_is_zero(&t));
  monotime_zero(&t);
  EXPECT_EQ(1, monotime_is_zero(&t));
  // The seconds straddle the 32-bit limit: they differ by 2, and the nanoseconds by -800 ms, so
  // the result is 2000 - 800 = 1200.
  const monotime_coarse_t a = {0xffffffffLL, 900000000}, b = {0x100000001LL, 100000000};
  EXPECT_EQ(1200, monotime_coarse_diff_msec32_(&a, &b));
}

TEST(Monotime, Stamps) {
  // A stamp unit is 2^20 ns, about 1.05 ms, so one second holds 953 whole units. The extra 2^32
  // seconds in the wrap value leave the stamp the same as for one second.
  const monotime_coarse_t one_sec = {1, 0}, half = {0, 1 << 20};
  EXPECT_EQ(953u, monotime_coarse_to_stamp(&one_sec));
  EXPECT_EQ(1u, monotime_coarse_to_stamp(&half));
  const monotime_coarse_t wrap = {0x100000001LL, 0};
  EXPECT_EQ(953u, monotime_coarse_to_stamp(&wrap));
  EXPECT_EQ(1000u, monotime_coarse_stamp_units_to_approx_msec(953));
  EXPECT_EQ(953u, monotime_msec_to_approx_coarse_stamp_units(1000));
}

}  // namespace
