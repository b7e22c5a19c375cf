/*
 * Exercises the number parsers of parse_int in two ways. Tables and direct calls state the text,
 * range and expected result by hand, while expect_as_library works out the expectation for base 10
 * from strtol, strtoul or strtoull. The same rules run through both: a refused text yields zero
 * with ok cleared, a value outside min and max is refused, and trailing text is accepted just when
 * the caller passes a next pointer to receive it.
 */
#include "lib/string/parse_int.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace {

// One call of vek_parse_long. Where ok is 0 the value is 0 too, since a refused text returns zero
// and not the nearest bound.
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
    // -1 is neither answer, so a call that leaves ok unwritten fails the check below.
    int ok = -1;
    char *next = nullptr;
    long v = vek_parse_long(r.text, r.base, r.min, r.max, &ok,
                            r.want_next ? &next : nullptr);
    EXPECT_EQ(ok, r.ok);
    EXPECT_EQ(v, r.value);
    // next is compared in the two rows that pass its address; in the others it stays null.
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

  // The largest 64-bit value and the one after it. A sum that wrapped round would turn the second
  // into 0 as well, so ok has to tell the refusal from a real zero.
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

// TEXT read in base 10 over T's whole range by PARSE gives what the C
// library's CONVERT and the wrapper's rules make of it.
template <typename T, typename Parse, typename Convert>
void expect_as_library(const char *text, bool with_next, Parse parse,
                       Convert convert) {
  char *want_end = nullptr;
  // The C library sets errno on overflow but does not reset it on success, so an old ERANGE would
  // spoil the test below.
  errno = 0;
  const T want = convert(text, &want_end, 10);
  // No overflow, at least one character converted, and nothing left over unless next is wanted.
  // For "12abc" want is 12 and want_end points at "abc", so good is true with next and false
  // without it.
  const bool good =
      errno != ERANGE && want_end != text && (with_next || *want_end == '\0');
  int ok = -1;
  char *next = nullptr;
  // The limits are T's own, so no converted value is refused for its range. For a 64-bit unsigned
  // long this lets "-5" through as strtoul reads it, 5 below 2 to the 64th.
  EXPECT_EQ(parse(text, 10, std::numeric_limits<T>::min(),
                  std::numeric_limits<T>::max(), &ok,
                  with_next ? &next : nullptr),
            good ? want : T{});
  EXPECT_EQ(ok, int(good));
  if (with_next) {
    // Checked for refused texts too: after an overflow the end lies behind the digits, and with
    // nothing converted it is the start of the text.
    EXPECT_EQ(next, want_end);
  }
}

// Base 10 is read by hand: every text converts as the C library's own
// conversion does (value, end, overflow), at the edges of each type.
TEST(ParseInt, DecimalAgreesWithTheCLibrary) {
  struct row {
    const char *name, *text;
  };
  // Several rows sit on the edge of one type and inside another: 9223372036854775808 overflows a
  // 64-bit long but fits an unsigned one. The split literal in the high-bit row keeps the 7 out of
  // the hex escape.
  const row rows[] = {
      {"empty", ""},
      {"blank only", " "},
      {"sign only", "-"},
      {"plus only", "+"},
      {"port", "9001"},
      {"zero", "0"},
      {"minus zero", "-0"},
      {"plus sign", "+80"},
      {"minus", "-5"},
      {"two signs", "+-5"},
      {"leading zeros", "000065535"},
      {"largest port", "65535"},
      {"past a port", "65536"},
      {"blanks before", " \t\n\v\f\r42"},
      {"blank between sign and digits", "- 5"},
      {"blank after", "42 "},
      {"letters after", "12abc"},
      {"hex prefix", "0x10"},
      {"high-bit byte", "\xa0" "7"},
      {"largest 32-bit", "4294967295"},
      {"past 32 bits", "4294967296"},
      {"largest long", "9223372036854775807"},
      {"past long", "9223372036854775808"},
      {"smallest long", "-9223372036854775808"},
      {"below long", "-9223372036854775809"},
      {"largest unsigned", "18446744073709551615"},
      {"past unsigned", "18446744073709551616"},
      {"negative largest unsigned", "-18446744073709551615"},
      {"far past everything", "123456789012345678901234567890"},
      {"far below everything", "-123456789012345678901234567890x"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    for (const bool with_next : {false, true}) {
      SCOPED_TRACE(with_next ? "with next" : "whole text");
      expect_as_library<long>(r.text, with_next, vek_parse_long, strtol);
      expect_as_library<unsigned long>(r.text, with_next, vek_parse_ulong,
                                       strtoul);
      expect_as_library<uint64_t>(
          r.text, with_next, vek_parse_uint64,
          [](const char *t, char **e, int b) -> uint64_t {
            return strtoull(t, e, b);
          });
    }
  }
}

// A port is read as at most 65535, whatever the zeros and signs.
TEST(ParseInt, PortEdges) {
  struct row {
    const char *name, *text;
    int ok;
    long value;
  };
  const row rows[] = {
      {"port 0", "0", 1, 0},
      {"port 65535", "65535", 1, 65535},
      {"port 65536", "65536", 0, 0},
      {"leading zeros", "0080", 1, 80},
      {"minus zero", "-0", 1, 0},
      {"negative", "-1", 0, 0},
      {"overflow", "99999999999999999999", 0, 0},
      {"trailing blank", "80 ", 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    int ok = -1;
    // The upper limit refuses 65536, while "0080" gives 80 and "-0" gives 0, so neither a leading
    // zero nor a minus sign is refused for itself.
    EXPECT_EQ(vek_parse_long(r.text, 10, 0, 65535, &ok, nullptr), r.value);
    EXPECT_EQ(ok, r.ok);
  }
}

TEST(ParseInt, DoubleNeverAcceptsNan) {
  // A NaN compares false with both bounds, so a check of the form v < min || v > max would let it
  // pass, in the infinite range and in the finite one.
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
  // The text refused just above is accepted once next can take the "x".
  EXPECT_DOUBLE_EQ(vek_parse_double("1.5x", 0, 2, &ok, &next), 1.5);
  EXPECT_EQ(ok, 1);
  EXPECT_STREQ(next, "x");
  // 1e999 overflows to infinity, which this range would admit, so the refusal has to come from the
  // overflow.
  EXPECT_EQ(vek_parse_double("1e999", -INFINITY, INFINITY, &ok, nullptr),
            0.0);
  EXPECT_EQ(ok, 0);
  // "inf" is a legal spelling and no overflow; here the upper bound is what refuses it.
  EXPECT_EQ(vek_parse_double("inf", 0, 1e300, &ok, nullptr), 0.0);
  EXPECT_EQ(ok, 0);
}

}  // namespace
