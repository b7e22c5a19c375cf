#include "lib/encoding/time_fmt.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <string>

#include "support/log_capture.h"

namespace {

std::string rfc1123(time_t t) {
  char buf[RFC1123_TIME_LEN + 1];
  format_rfc1123_time(buf, t);
  return buf;
}

TEST(TimeFmt, Rfc1123OfEpoch) {
  EXPECT_EQ("Thu, 01 Jan 1970 00:00:00 GMT", rfc1123(0));
  EXPECT_EQ("Tue, 15 Dec 2026 10:21:58 GMT", rfc1123(1797330118));
}

TEST(TimeFmt, RoundTrips) {
  for (time_t t : {time_t(0), time_t(951782400) /* 2000-02-29 */,
                   time_t(1797330118), time_t(INT32_MAX),
                   time_t(253402300799) /* 9999-12-31 23:59:59 */}) {
    SCOPED_TRACE(t);
    char iso[ISO_TIME_LEN + 1];
    time_t back = -1;
    EXPECT_EQ(0, parse_rfc1123_time(rfc1123(t).c_str(), &back));
    EXPECT_EQ(t, back);
    format_iso_time(iso, t);
    EXPECT_EQ(0, parse_iso_time(iso, &back));
    EXPECT_EQ(t, back);
    format_iso_time_nospace(iso, t);
    EXPECT_EQ('T', iso[10]);
    EXPECT_EQ(0, parse_iso_time_nospace(iso, &back));
    EXPECT_EQ(t, back);
  }
}

TEST(TimeFmt, IsoForms) {
  char buf[ISO_TIME_USEC_LEN + 1];
  format_iso_time(buf, 1797330118);
  EXPECT_STREQ("2026-12-15 10:21:58", buf);
  format_local_iso_time(buf, 1797330118);  // the runner sets TZ=UTC
  EXPECT_STREQ("2026-12-15 10:21:58", buf);
  format_local_iso_time_nospace(buf, 1797330118);
  EXPECT_STREQ("2026-12-15T10:21:58", buf);
  const struct timeval tv = {1797330118, 4321};
  format_iso_time_nospace_usec(buf, &tv);
  EXPECT_STREQ("2026-12-15T10:21:58.004321", buf);
}

TEST(TimeFmt, ConversionFailuresAreLoggedAndClamped) {
  log_capture logs;
  char buf[ISO_TIME_LEN + 1];
  format_iso_time(buf, INT64_MAX);
  EXPECT_STREQ("2037-12-31 23:59:59", buf);
  EXPECT_TRUE(logs.has("gmtime(9223372036854775807) failed with error"));
  format_local_iso_time(buf, INT64_MIN);
  EXPECT_STREQ("1970-01-01 00:00:00", buf);
  EXPECT_TRUE(logs.has("localtime(-9223372036854775808) failed with error"));
  EXPECT_EQ("Thu, 31 Dec 2037 23:59:59 GMT", rfc1123(INT64_MAX));
}

TEST(TimeFmt, Rfc1123Rejections) {
  struct Row {
    const char *name, *text, *log;
  } rows[] = {
      {"lower-case month", "Thu, 01 jan 1970 00:00:00 GMT", "No such month"},
      {"28 characters", "Thu, 01 Jan 1970 00:00:00 GM", nullptr},
      {"30 characters", "Thu, 01 Jan 1970 00:00:00 GMT ", nullptr},
      {"not a date", "Thu, xx Jan 1970 00:00:00 GMT", "Got invalid RFC1123"},
      {"29 February 2026", "Sun, 29 Feb 2026 00:00:00 GMT",
       "Got invalid RFC1123"},
      {"day 0", "Thu, 00 Jan 1970 00:00:00 GMT", "Got invalid RFC1123"},
      {"hour 24", "Thu, 01 Jan 1970 24:00:00 GMT", "Got invalid RFC1123"},
      {"second 61", "Thu, 01 Jan 1970 00:00:61 GMT", "Got invalid RFC1123"},
      {"1969", "Wed, 31 Dec 1969 23:59:59 GMT", "Got invalid RFC1123"},
      {"year 10000", "Sat, 1 Jan 10000 00:00:00 GMT", "Got invalid RFC1123"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    time_t t = 77;
    EXPECT_EQ(-1, parse_rfc1123_time(row.text, &t));
    if (row.log) {
      EXPECT_TRUE(logs.has(row.log));
    } else {
      EXPECT_EQ(0u, logs.size());
    }
  }
  time_t t;
  EXPECT_EQ(0, parse_rfc1123_time("Sat, 29 Feb 2000 00:00:00 GMT", &t));
  EXPECT_EQ(951782400, t);
}

TEST(TimeFmt, IsoParsing) {
  struct Row {
    const char *name, *text;
    time_t want;  // -1: rejected
    const char *log;
  } rows[] = {
      {"plain", "2026-12-15 10:21:58", 1797330118, nullptr},
      {"leap second", "2026-12-15 10:21:60", 1797330120, nullptr},
      {"31 February normalised", "2026-02-31 00:00:00", 1772496000, nullptr},
      {"trailing blank", "2026-12-15 10:21:58 ", -1, "unparseable"},
      {"trailing Z", "2026-12-15 10:21:58Z", -1, "unparseable"},
      {"T separator", "2026-12-15T10:21:58", -1, "unparseable"},
      {"missing seconds", "2026-12-15 10:21", -1, "unparseable"},
      {"month 13", "2026-13-01 00:00:00", -1, "nonsensical"},
      {"day 32", "2026-12-32 00:00:00", -1, "nonsensical"},
      {"hour 24", "2026-12-15 24:00:00", -1, "nonsensical"},
      {"1969", "1969-12-31 23:59:59", -1, "nonsensical"},
      // The formatters write four-digit years: nothing later is read.
      {"last second of 9999", "9999-12-31 23:59:59", 253402300799, nullptr},
      {"year 10000", "10000-01-01 00:00:00", -1, "nonsensical"},
      // Shorter fields than the canonical form: still read as before.
      {"one-digit month", "2026-1-15 10:21:58", 1768472518, nullptr},
      {"one-digit clock", "2026-12-15 1:2:3", 1797296523, nullptr},
      // Cut short anywhere, including where the separator stands.
      {"date alone", "2026-12-15", -1, "unparseable"},
      {"separator, no clock", "2026-12-15 ", -1, "unparseable"},
      {"seconds cut", "2026-12-15 10:21:5", 1797330065, nullptr},
      {"letter in the year", "20x6-12-15 10:21:58", -1, "unparseable"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    time_t t = 0;
    EXPECT_EQ(row.want < 0 ? -1 : 0, parse_iso_time(row.text, &t));
    if (row.want >= 0) {
      EXPECT_EQ(row.want, t);
    }
    if (row.log) {
      EXPECT_TRUE(logs.has(std::string("ISO time \"") + row.text + "\" was " +
                           row.log));
    }
  }
  time_t t;
  EXPECT_EQ(-1, parse_iso_time_nospace("2026-12-15 10:21:58", &t));
  EXPECT_EQ(0, parse_iso_time_nospace("2026-12-15T10:21:58", &t));
}

// The fixed-width parsers turn dates into seconds by calendar arithmetic:
// leap days (every fourth year, not centuries, but every fourth century),
// days past a month's end and leap seconds carried over, both ends of the
// years read and the 32-bit limits between.
TEST(TimeFmt, CalendarEdges) {
  struct Row {
    const char *name, *text;
    time_t want;
  } rows[] = {
      {"the epoch", "1970-01-01 00:00:00", 0},
      {"end of 1970", "1970-12-31 23:59:59", 31535999},
      {"first leap day", "1972-02-29 12:00:00", 68212800},
      {"before 2000", "1999-12-31 23:59:59", 946684799},
      {"leap day of a fourth century", "2000-02-29 00:00:00", 951782400},
      {"no leap day in 2100", "2100-02-29 00:00:00", 4107542400},
      {"first of March 2100", "2100-03-01 00:00:00", 4107542400},
      {"leap day of 2400", "2400-02-29 00:00:00", 13574563200},
      {"last signed 32-bit second", "2038-01-19 03:14:07", 2147483647},
      {"first second past it", "2038-01-19 03:14:08", 2147483648},
      {"past unsigned 32 bits", "2106-02-07 06:28:16", 4294967296},
      {"31 April", "2026-04-31 00:00:00", 1777593600},
      {"leap second into a new year", "2026-12-31 23:59:60", 1798761600},
      {"no leap day in 9999", "9999-02-29 00:00:00", 253375862400},
      {"last second of 9999", "9999-12-31 23:59:59", 253402300799},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    time_t t = -1;
    EXPECT_EQ(0, parse_iso_time(row.text, &t));
    EXPECT_EQ(row.want, t);
  }
}

// Every day (and the days past each month's end) of years around each
// rule of the calendar reads to the C library's timegm of the same fields.
TEST(TimeFmt, DatesAgreeWithTheCLibrary) {
  for (int year : {1970, 1971, 1972, 1999, 2000, 2001, 2037, 2038, 2039, 2100,
                   2104, 2400, 4000, 9996, 9999}) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= 31; ++day) {
        char text[ISO_TIME_LEN + 1];
        snprintf(text, sizeof(text), "%04d-%02d-%02d 13:37:42", year, month,
                 day);
        SCOPED_TRACE(text);
        struct tm tm = {};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = 13;
        tm.tm_min = 37;
        tm.tm_sec = 42;
        const time_t want = timegm(&tm);
        time_t t = -1;
        if (want > 253402300799)
          continue;  // past 9999 (days after December 31st)
        ASSERT_EQ(0, parse_iso_time(text, &t));
        ASSERT_EQ(want, t);
      }
    }
  }
}

// A leap second on the last day of 9999 would carry a time into a year
// that cannot be written back: refused by both fixed-width parsers.
TEST(TimeFmt, NothingAfterTheYear9999) {
  log_capture logs;
  time_t t = 77;
  EXPECT_EQ(-1, parse_iso_time("9999-12-31 23:59:60", &t));
  EXPECT_TRUE(logs.has("Time \"9999-12-31 23:59:60\" is after the year 9999"));
  EXPECT_EQ(-1, parse_rfc1123_time("Fri, 31 Dec 9999 23:59:60 GMT", &t));
  EXPECT_EQ(0, parse_rfc1123_time("Fri, 31 Dec 9999 23:59:59 GMT", &t));
  EXPECT_EQ(253402300799, t);
}

// Every accepted form names Sunday, 6 November 1994, 08:49:37 UTC.
TEST(TimeFmt, HttpDatesAccepted) {
  struct Row {
    const char *name, *text;
  } rows[] = {
      {"RFC 1123", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"RFC 850", "Sunday, 06-Nov-94 08:49:37 GMT"},
      {"asctime", "Sun Nov 6 08:49:37 1994"},
      {"asctime padded day", "Sun Nov  6 08:49:37 1994"},
      {"lower-case month", "Sun, 06 nov 1994 08:49:37 GMT"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    struct tm tm;
    memset(&tm, 0x55, sizeof(tm));
    ASSERT_EQ(0, parse_http_time(row.text, &tm));
    EXPECT_EQ(94, tm.tm_year);
    EXPECT_EQ(10, tm.tm_mon);
    EXPECT_EQ(6, tm.tm_mday);
    EXPECT_EQ(8, tm.tm_hour);
    EXPECT_EQ(49, tm.tm_min);
    EXPECT_EQ(37, tm.tm_sec);
    EXPECT_EQ(0, tm.tm_wday) << "the weekday is ignored";
    time_t t;
    EXPECT_EQ(0, vek_timegm(&tm, &t));
    EXPECT_EQ(784111777, t);
  }
}

TEST(TimeFmt, HttpDatesRejected) {
  struct Row {
    const char *name, *text;
  } rows[] = {
      {"no blank after comma", "Sun,06 Nov 1994 08:49:37 GMT"},
      {"no such month", "Sun, 06 Nom 1994 08:49:37 GMT"},
      {"hour 24", "Sun, 06 Nov 1994 24:49:37 GMT"},
      {"minute 60", "Sunday, 06-Nov-94 08:60:37 GMT"},
      {"second 61", "Sun Nov  6 08:49:61 1994"},
      {"day 0", "Sun, 00 Nov 1994 08:49:37 GMT"},
      {"day 32", "Sun Nov 32 08:49:37 1994"},
      {"year before 1900", "Sun, 06 Nov 1899 08:49:37 GMT"},
      {"asctime without year", "Sun Nov  6 08:49:37"},
      {"garbage", "yesterday"},
      {"empty", ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    struct tm tm;
    EXPECT_EQ(-1, parse_http_time(row.text, &tm));
  }
}

TEST(TimeFmt, Intervals) {
  struct Row {
    const char *name;
    int64_t seconds;
    const char *want;
  } rows[] = {
      {"days", 90061, "1 days, 1 hours, 1 minutes"},
      {"hours", 7260, "2 hours, 1 minutes"},
      {"negative minutes", -61, "1 minutes, 1 seconds"},
      {"seconds", 59, "59 seconds"},
      {"zero", 0, "0 seconds"},
      {"most negative", INT64_MIN,
       "106751991167300 days, 15 hours, 30 minutes"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    char buf[64];
    EXPECT_EQ(int(strlen(row.want)),
              format_time_interval(buf, sizeof(buf), row.seconds));
    EXPECT_STREQ(row.want, buf);
  }
}

}  // namespace
