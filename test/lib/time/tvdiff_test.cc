/*
 * Checks the timeval differences in microseconds and milliseconds, including the inputs they
 * refuse. One table drives tv_udiff and tv_mdiff with the same pair of times; a refusal returns
 * INT64_MAX and logs a line naming the unit, while accepted input must log nothing.
 */
#include "lib/time/tvdiff.h"

#include <gtest/gtest.h>

#include <climits>

#include "support/log_capture.h"

namespace {

struct Row {
  const char *name;
  struct timeval start, end;
  int64_t us, ms;  // INT64_MAX: refused
  const char *log;
};

TEST(TvDiff, Table) {
  // Milliseconds round to nearest: 400 us gives 0 and 500 us gives 1. A tv_usec of exactly 1000000
  // is still accepted, and 1000001 is the first value refused.
  const Row rows[] = {
      {"equal", {10, 5}, {10, 5}, 0, 0, nullptr},
      {"just below half a ms", {1, 999600}, {2, 0}, 400, 0, nullptr},
      {"half a ms rounds up", {1, 999600}, {2, 100}, 500, 1, nullptr},
      {"backwards", {2, 0}, {1, 0}, -1000000, -1000, nullptr},
      {"usec field of exactly one second", {1, 1000000}, {3, 0}, 1000000,
       1000, nullptr},
      {"bad start usec", {1, 1000001}, {3, 0}, INT64_MAX, INT64_MAX,
       "detail with bad start tv_usec: 1000001 microseconds"},
      {"negative end usec", {1, 0}, {3, -1}, INT64_MAX, INT64_MAX,
       "detail with bad end tv_usec: -1 microseconds"},
      {"too far apart", {0, 0}, {INT64_MAX / 1000, 0}, INT64_MAX, INT64_MAX,
       "detail too far apart"},
      {"overflowing seconds", {INT64_MIN, 0}, {INT64_MAX, 0}, INT64_MAX,
       INT64_MAX, "detail too far apart"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    EXPECT_EQ(row.us, tv_udiff(&row.start, &row.end));
    EXPECT_EQ(row.ms, tv_mdiff(&row.start, &row.end));
    if (row.log) {
      EXPECT_TRUE(logs.has(std::string("comparing times on microsecond ") +
                           row.log));
      EXPECT_TRUE(logs.has(std::string("comparing times on millisecond ") +
                           row.log));
    } else {
      EXPECT_EQ(0u, logs.size());
    }
  }
}

TEST(TvDiff, MicrosecondLimitIsTighterThanMillisecond) {
  // This many seconds still fits when multiplied by 1000, but is already refused as microseconds.
  const struct timeval a = {0, 0}, b = {INT64_MAX / 1000000, 0};
  EXPECT_EQ(INT64_MAX, tv_udiff(&a, &b));
  EXPECT_EQ((INT64_MAX / 1000000) * 1000, tv_mdiff(&a, &b));
}

TEST(TvDiff, ToMsecAndTimeDiff) {
  const struct timeval tv = {3, 1500};
  // 3 s and 1500 us make 3001.5 ms, which rounds up to 3002.
  EXPECT_EQ(3002, tv_to_msec(&tv));
  EXPECT_EQ(5, time_diff(5, 10));
  // INT64_MAX stands for both an end before the start and a difference too large for 64 bits.
  EXPECT_EQ(INT64_MAX, time_diff(10, 5));
  EXPECT_EQ(INT64_MAX, time_diff(INT64_MIN, 1));
}

}  // namespace
