#include "lib/string/parse_int.h"

#include <climits>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace {

struct long_row {
  const char *name;
  const char *text;
  int base;
  long min, max;
  bool want_next;
  int ok;
  long value;
  const char *rest;  // expected text at *next when want_next
};

TEST(ParseInt, LongRangesAndTrailingText) {
  const long_row rows[] = {
      {"plain", "42", 10, 0, 100, false, 1, 42, nullptr},
      {"trailing text without next", "12abc", 10, 0, 100, false, 0, 0,
       nullptr},
      {"trailing text with next", "12abc", 10, 0, 100, true, 1, 12, "abc"},
      {"below min", "-5", 10, 0, 100, false, 0, 0, nullptr},
      {"above max", "101", 10, 0, 100, false, 0, 0, nullptr},
      {"bounds are inclusive", "-100", 10, -100, -100, false, 1, -100,
       nullptr},
      {"max below min", "5", 10, 10, 0, false, 0, 0, nullptr},
      {"nothing converted", "", 10, LONG_MIN, LONG_MAX, false, 0, 0,
       nullptr},
      {"nothing converted keeps next", "abc", 10, 0, 10, true, 0, 0, "abc"},
      {"overflow", "99999999999999999999", 10, LONG_MIN, LONG_MAX, false, 0,
       0, nullptr},
      {"hex", "0x10", 16, 0, 100, false, 1, 16, nullptr},
      {"base 0 detects hex", "0x10", 0, 0, 100, false, 1, 16, nullptr},
      {"negative base", "10", -1, 0, 100, false, 0, 0, nullptr},
  };
  for (const long_row &r : rows) {
    SCOPED_TRACE(r.name);
    int ok = -1;
    char *next = nullptr;
    long v = vek_parse_long(r.text, r.base, r.min, r.max, &ok,
                            r.want_next ? &next : nullptr);
    EXPECT_EQ(ok, r.ok);
    EXPECT_EQ(v, r.value);
    if (r.rest) {
      EXPECT_STREQ(next, r.rest);
    }
  }
}

TEST(ParseInt, UnsignedForms) {
  int ok = -1;
  // strtoul accepts "-1" as its largest value, which the range rejects.
  EXPECT_EQ(vek_parse_ulong("-1", 10, 0, 100, &ok, nullptr), 0ul);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(vek_parse_ulong("100", 10, 0, 100, &ok, nullptr), 100ul);
  EXPECT_EQ(ok, 1);

  EXPECT_EQ(vek_parse_uint64("18446744073709551615", 10, 0, UINT64_MAX, &ok,
                             nullptr),
            UINT64_MAX);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(vek_parse_uint64("18446744073709551616", 10, 0, UINT64_MAX, &ok,
                             nullptr),
            0u);
  EXPECT_EQ(ok, 0);
  // The ok flag is optional.
  EXPECT_EQ(vek_parse_uint64("7", 10, 0, 10, nullptr, nullptr), 7u);
}

TEST(ParseInt, DoubleNeverAcceptsNan) {
  const char *nans[] = {"nan", "NAN", "-nan", "nan(123)"};
  for (const char *text : nans) {
    SCOPED_TRACE(text);
    int ok = -1;
    EXPECT_EQ(vek_parse_double(text, -INFINITY, INFINITY, &ok, nullptr), 0.0);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(vek_parse_double(text, -1e9, 1e9, &ok, nullptr), 0.0);
    EXPECT_EQ(ok, 0);
  }
}

TEST(ParseInt, DoubleRangesAndTrailingText) {
  int ok = -1;
  char *next = nullptr;
  EXPECT_DOUBLE_EQ(vek_parse_double("1.5", 0, 2, &ok, nullptr), 1.5);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(vek_parse_double("2.5", 0, 2, &ok, nullptr), 0.0);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(vek_parse_double("1.5x", 0, 2, &ok, nullptr), 0.0);
  EXPECT_EQ(ok, 0);
  EXPECT_DOUBLE_EQ(vek_parse_double("1.5x", 0, 2, &ok, &next), 1.5);
  EXPECT_EQ(ok, 1);
  EXPECT_STREQ(next, "x");
  EXPECT_EQ(vek_parse_double("1e999", -INFINITY, INFINITY, &ok, nullptr),
            0.0);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(vek_parse_double("inf", 0, 1e300, &ok, nullptr), 0.0);
  EXPECT_EQ(ok, 0);
}

}  // namespace
