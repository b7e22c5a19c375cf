/*
 * Runs vek_vsscanf over small inputs and checks both its return value and what it stored. The
 * helper scan forwards its variable arguments as a va_list, and the tables feed it one input and
 * format per row; the last test calls vek_sscanf directly. The return value counts the conversions
 * made before the scan ended, while a format that is not supported gives -1.
 */
#include "lib/string/scanf.h"

#include <climits>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace {

// The format is a runtime string on purpose: several rows are formats the
// compiler's scanf checker would reject.
int scan(const char *input, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = vek_vsscanf(input, format, ap);
  va_end(ap);
  return r;
}

// b stays 0 in rows whose format has a single conversion or whose scan ends before the second.
struct uint_row {
  const char *name;
  const char *input;
  const char *format;
  int ret;
  unsigned a, b;
};

TEST(Scanf, UnsignedWidthsAndOverflow) {
  // "%2u%u" on "123" takes 12 and leaves 3 for the second field. On "1  2" the blank in the format
  // takes one blank, so the second %u meets the other and the scan ends with 1.
  const uint_row rows[] = {
      {"two fields", "12:34", "%2u:%2u", 2, 12, 34},
      {"width splits digits", "123", "%2u%u", 2, 12, 3},
      {"no digit", "x", "%u", 0, 0, 0},
      {"no implicit blank skip", " 12", "%u", 0, 0, 0},
      {"blank matches one blank", "1 2", "%u %u", 2, 1, 2},
      {"blank matches only one", "1  2", "%u %u", 1, 1, 0},
      {"largest 32-bit", "4294967295", "%u", 1, 4294967295u, 0},
      {"above 32 bits stops", "4294967296", "%u", 0, 0, 0},
      {"hex either case", "ffFF", "%x", 1, 0xffff, 0},
      {"hex above 32 bits", "100000000", "%x", 0, 0, 0},
      {"literal percent", "100%", "%u%%", 1, 100, 0},
      {"missing percent ends scan", "100", "%u%%%u", 1, 100, 0},
      {"mismatch ends scan", "5-6", "%u:%u", 1, 5, 0},
      {"largest width", "7", "%9999u", 1, 7, 0},
  };
  for (const uint_row &r : rows) {
    SCOPED_TRACE(r.name);
    unsigned a = 0, b = 0;
    // Both addresses are passed whatever the format; a format with one %u leaves the second
    // unused.
    EXPECT_EQ(scan(r.input, r.format, &a, &b), r.ret);
    EXPECT_EQ(a, r.a);
    EXPECT_EQ(b, r.b);
  }
}

TEST(Scanf, UnsupportedFormatsAreMinusOne) {
  // Refused here are a string without a width, a width of 0 or above 9999, and conversions that
  // are unknown or incomplete. The input starts with a percent sign, so "%l%" cannot fail merely
  // for want of a match.
  const char *formats[] = {"%s",  "%0u", "%10000u", "%ls", "%f",
                           "%2c", "%lc", "%q",      "%",   "%l%"};
  for (const char *f : formats) {
    SCOPED_TRACE(f);
    char buf[32] = "";
    EXPECT_EQ(scan("%abc", f, buf), -1);
  }
}

struct int_row {
  const char *name;
  const char *input;
  const char *format;
  int ret;
  int value;
};

TEST(Scanf, SignedWidthsAndLimits) {
  // The sign uses up width: "%5d" on "-12345" reads the minus and four digits, giving -1234, and
  // "%1d" on "-5" has no room for a digit.
  const int_row rows[] = {
      {"width includes sign", "-12345", "%5d", 1, -1234},
      {"plain negative", "-7", "%d", 1, -7},
      {"sign only", "-", "%d", 0, 0},
      {"sign fills width", "-5", "%1d", 0, 0},
      {"letter", "x", "%d", 0, 0},
      {"int max", "2147483647", "%d", 1, INT_MAX},
      {"int min", "-2147483648", "%d", 1, INT_MIN},
      {"above int", "2147483648", "%d", 0, 0},
      {"below int", "-2147483649", "%d", 0, 0},
  };
  for (const int_row &r : rows) {
    SCOPED_TRACE(r.name);
    int v = 0;
    EXPECT_EQ(scan(r.input, r.format, &v), r.ret);
    // Rows that convert nothing expect the 0 that v started with.
    EXPECT_EQ(v, r.value);
  }
}

TEST(Scanf, LongConversionsReach64Bits) {
  long l = 0;
  EXPECT_EQ(scan("-9223372036854775808", "%ld", &l), 1);
  EXPECT_EQ(l, LONG_MIN);
  EXPECT_EQ(scan("9223372036854775807", "%ld", &l), 1);
  EXPECT_EQ(l, LONG_MAX);
  EXPECT_EQ(scan("9223372036854775808", "%ld", &l), 0);
  EXPECT_EQ(scan("-9223372036854775809", "%ld", &l), 0);

  unsigned long u = 0;
  EXPECT_EQ(scan("18446744073709551615", "%lu", &u), 1);
  EXPECT_EQ(u, ULONG_MAX);
  EXPECT_EQ(scan("18446744073709551616", "%lu", &u), 0);
  // Seventeen hex digits need 68 bits and are refused. The twelve in the next text need 48, more
  // than a 32-bit value could hold, and mix both letter cases.
  EXPECT_EQ(scan("fffffffffffffffff", "%lx", &u), 0);
  EXPECT_EQ(scan("DEADBEEFcafe", "%lx", &u), 1);
  EXPECT_EQ(u, 0xdeadbeefcafeul);
}

TEST(Scanf, CharactersAndStrings) {
  char c1 = 0, c2 = 0;
  EXPECT_EQ(scan("ab", "%c%c", &c1, &c2), 2);
  EXPECT_EQ(c1, 'a');
  EXPECT_EQ(c2, 'b');
  // The second %c finds the input at its end, so one conversion counts.
  EXPECT_EQ(scan("a", "%c%c", &c1, &c2), 1);

  // Room for the ten characters of "%10s" and the NUL.
  char s1[11], s2[11];
  EXPECT_EQ(scan("hello world", "%3s", s1), 1);
  EXPECT_STREQ(s1, "hel");
  EXPECT_EQ(scan("hello world", "%10s %10s", s1, s2), 2);
  EXPECT_STREQ(s1, "hello");
  EXPECT_STREQ(s2, "world");
  // An empty match still counts.
  EXPECT_EQ(scan(" x", "%10s x", s1), 1);
  EXPECT_STREQ(s1, "");
  EXPECT_EQ(scan("", "%10s", s1), 1);
  EXPECT_STREQ(s1, "");
}

struct double_row {
  const char *name;
  const char *input;
  const char *format;
  int ret;
  double value;
};

TEST(Scanf, Doubles) {
  // The width limits the text that is converted: "%4lf" sees "12.3" of "12.345", and "%3lf" sees
  // "-12" of "-12.5".
  const double_row rows[] = {
      {"fraction", "3.25", "%lf", 1, 3.25},
      {"negative", "-0.5", "%lf", 1, -0.5},
      {"integer", "42", "%lf", 1, 42},
      {"stops at junk", "1.5x", "%lf", 1, 1.5},
      {"width counts the point", "12.345", "%4lf", 1, 12.3},
      {"width counts the sign", "-12.5", "%3lf", 1, -12},
      {"sign only", "-", "%lf", 0, 0},
      {"nothing", "x", "%lf", 0, 0},
  };
  for (const double_row &r : rows) {
    SCOPED_TRACE(r.name);
    double v = 0;
    EXPECT_EQ(scan(r.input, r.format, &v), r.ret);
    EXPECT_DOUBLE_EQ(v, r.value);
  }
}

TEST(Scanf, TypedFrontEndMatchesTheVaListForm) {
  unsigned year = 0, month = 0, day = 0;
  char sep = 0;
  // The first %u has no width and stops at the '-', which the literal in the format then takes. %c
  // skips no blanks, so it picks up the final one and brings the count to 4.
  EXPECT_EQ(vek_sscanf("2026-12-15 ", "%u-%2u-%2u%c", &year, &month, &day,
                       &sep),
            4);
  EXPECT_EQ(year, 2026u);
  EXPECT_EQ(month, 12u);
  EXPECT_EQ(day, 15u);
  EXPECT_EQ(sep, ' ');
}

}  // namespace
