/*
 * Checks the cached clock, the time-of-day call and the conversion of times to calendar fields.
 * Conversions are tested in two ways: through the public functions, and by calling the repair step
 * correct_tm directly with a simulated failure. Both compare results through expect_date. Repaired
 * times are clamped to 1970 or 2037, or zeroed when neither bound applies, and come with an
 * explanation that the caller frees.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"
#include "lib/wallclock/time_to_tm.h"
#include "lib/wallclock/time_to_tm_internal.h"
#include "lib/wallclock/vek_gettimeofday.h"
#include "lib/wallclock/wallclock_sys.h"

namespace {

TEST(ApproxTime, SubsystemRowSetsNowAndUpdatesStick) {
  EXPECT_STREQ("wallclock", sys_wallclock.name);
  EXPECT_EQ(-98, sys_wallclock.level);
  const time_t before = time(nullptr);
  ASSERT_EQ(0, sys_wallclock.initialize());
  // Bracketed by two clock readings, since a second may pass during the test.
  EXPECT_GE(approx_time(), before);
  EXPECT_LE(approx_time(), time(nullptr));
  update_approx_time(1234567);
  // The cached value stays at what was set and does not follow the real clock.
  EXPECT_EQ(1234567, approx_time());
}

TEST(VekGettimeofday, AgreesWithTime) {
  struct timeval tv;
  const time_t before = time(nullptr);
  vek_gettimeofday(&tv);
  EXPECT_GE(tv.tv_sec, before);
  EXPECT_LE(tv.tv_sec, time(nullptr));
  EXPECT_GE(tv.tv_usec, 0);
  EXPECT_LT(tv.tv_usec, 1000000);
}

// The year is written in full, while months count from 0 and weekdays from Sunday as 0, as in
// struct tm.
struct Date {
  int year, mon, mday, hour, min, sec, wday, yday;
};

void expect_date(const Date &want, const struct tm &got) {
  EXPECT_EQ(want.year, got.tm_year + 1900);
  EXPECT_EQ(want.mon, got.tm_mon);
  EXPECT_EQ(want.mday, got.tm_mday);
  EXPECT_EQ(want.hour, got.tm_hour);
  EXPECT_EQ(want.min, got.tm_min);
  EXPECT_EQ(want.sec, got.tm_sec);
  EXPECT_EQ(want.wday, got.tm_wday);
  EXPECT_EQ(want.yday, got.tm_yday);
}

// Conversions that succeed on the platform, including the year clamps.
TEST(TimeToTm, ConvertsAndClampsYears) {
  // The last two rows lie far outside years 1 to 9999. They are clamped to the last second of 9999
  // and the first of year 1, and count as successes without a message.
  struct Row {
    const char *name;
    time_t t;
    Date want;
  } rows[] = {
      {"epoch", 0, {1970, 0, 1, 0, 0, 0, 4, 0}},
      {"before epoch", -1, {1969, 11, 31, 23, 59, 59, 3, 364}},
      {"2026", 1797330118, {2026, 11, 15, 10, 21, 58, 2, 348}},
      {"after 9999", 253402300800LL * 4, {9999, 11, 31, 23, 59, 59, 5, 364}},
      {"before year 1", -62135596800LL * 2, {1, 0, 1, 0, 0, 0, 1, 0}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    struct tm tm;
    // Starts as a non-null junk pointer, so the check below proves that success resets it to null.
    char *err = reinterpret_cast<char *>(1);
    EXPECT_EQ(&tm, vek_gmtime_r_msg(&row.t, &tm, &err));
    EXPECT_EQ(nullptr, err);
    expect_date(row.want, tm);
  }
}

TEST(TimeToTm, LocalTimeUsesTimeZone) {
  // The test runner sets TZ=UTC.
  const time_t t = 1797330118;
  struct tm local, utc;
  vek_localtime_r_msg(&t, &local, nullptr);
  vek_gmtime_r_msg(&t, &utc, nullptr);
  EXPECT_EQ(utc.tm_hour, local.tm_hour);
  EXPECT_EQ(utc.tm_mday, local.tm_mday);
}

// The repair of a failed platform conversion.
TEST(TimeToTm, FailureIsRepairedAndExplained) {
  struct Row {
    const char *name;
    const char *fn;
    // Passes a null pointer in place of t; the message then shows the time as 0.
    bool null_time;
    time_t t;
    Date want;
    std::string text;
  } rows[] = {
      {"negative", "gmtime", false, -1, {1970, 0, 1, 0, 0, 0, 4, 0},
       "gmtime(-1) failed with error Value too large for defined data type: "
       "Rounding up to 1970"},
      {"too large", "localtime", false, INT32_MAX,
       {2037, 11, 31, 23, 59, 59, 4, 364},
       "localtime(2147483647) failed with error Value too large for defined "
       "data type: Rounding down to 2037"},
      {"in range", "gmtime", false, 5, {1900, 0, 0, 0, 0, 0, 0, 0},
       "gmtime(5) failed with error Value too large for defined data type: "
       "can't recover"},
      {"null time", "gmtime", true, 0, {1900, 0, 0, 0, 0, 0, 0, 0},
       "gmtime(0) failed with error Value too large for defined data type: "
       "can't recover"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    struct tm tm;
    // Filled with junk so that a field the repair leaves unset shows up in the comparison.
    memset(&tm, 0x55, sizeof(tm));
    char *err = nullptr;
    // The message takes its error text from errno, so this must be set right before the call.
    errno = EOVERFLOW;
    // The null fourth argument stands for the platform's failed result. The time 5 fits neither
    // clamp, so the fields are zeroed, and expect_date reads a zero tm_year as 1900.
    EXPECT_EQ(&tm, correct_tm(row.fn, row.null_time ? nullptr : &row.t, &tm,
                              nullptr, &err));
    expect_date(row.want, tm);
    ASSERT_NE(nullptr, err);
    EXPECT_EQ(row.text, err);
    vek_free(err);
  }
}

// The platform fails for years beyond the range of an int.
TEST(TimeToTm, PlatformFailuresAreRepaired) {
  struct Row {
    const char *name;
    time_t t;
    Date want;
    const char *text;
  } rows[] = {
      {"largest time", INT64_MAX, {2037, 11, 31, 23, 59, 59, 4, 364},
       "gmtime(9223372036854775807) failed with error Value too large for "
       "defined data type: Rounding down to 2037"},
      {"smallest time", INT64_MIN, {1970, 0, 1, 0, 0, 0, 4, 0},
       "gmtime(-9223372036854775808) failed with error Value too large for "
       "defined data type: Rounding up to 1970"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    struct tm tm;
    char *err = nullptr;
    // Here the platform call itself fails, which shows that the public function passes its
    // failures on to the same repair.
    EXPECT_EQ(&tm, vek_gmtime_r_msg(&row.t, &tm, &err));
    expect_date(row.want, tm);
    ASSERT_NE(nullptr, err);
    EXPECT_STREQ(row.text, err);
    vek_free(err);
  }
}

// A caller that wants no explanation passes null for the message, and the repair must still fill
// in the result.
TEST(TimeToTm, NullTimeGivesZeroTmWithoutText) {
  struct tm tm;
  memset(&tm, 0x55, sizeof(tm));
  EXPECT_EQ(&tm, vek_gmtime_r_msg(nullptr, &tm, nullptr));
  EXPECT_EQ(0, tm.tm_year);
  EXPECT_EQ(0, tm.tm_mday);
}

}  // namespace
