#include "lib/err/vekerr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "err_capture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct FormatRow {
  const char *name;
  uint64_t value;
  int buf_len;
  bool hex;
  int expected_len;
  const char *expected;
};

TEST(SigsafeFormat, DecimalAndHexTable) {
  const FormatRow rows[] = {
      {"zero", 0, 2, false, 1, "0"},
      {"no room for NUL", 12345, 5, false, 0, nullptr},
      {"exact room", 12345, 6, false, 5, "12345"},
      {"max u64", UINT64_MAX, 21, false, 20, "18446744073709551615"},
      {"hex upper-case", 0xBEEF, 8, true, 4, "BEEF"},
      {"hex zero", 0, 2, true, 1, "0"},
      {"hex too small", 0x1234, 4, true, 0, nullptr},
  };
  for (const FormatRow &row : rows) {
    SCOPED_TRACE(row.name);
    char buf[32];
    memset(buf, 'x', sizeof(buf));
    int n = row.hex ? format_hex_number_sigsafe(row.value, buf, row.buf_len)
                    : format_dec_number_sigsafe(row.value, buf, row.buf_len);
    EXPECT_EQ(row.expected_len, n);
    if (row.expected) {
      EXPECT_STREQ(row.expected, buf);
    }
  }
  EXPECT_EQ(0, format_dec_number_sigsafe(7, nullptr, 10));
}

TEST(SigsafeFds, KeepsAtMostEightAndResets) {
  int fds[10] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  vek_log_set_sigsafe_err_fds(fds, 10);
  const int *got;
  ASSERT_EQ(8, vek_log_get_sigsafe_err_fds(&got));
  EXPECT_EQ(17, got[7]);
  vek_log_set_sigsafe_err_fds(nullptr, 3);
  EXPECT_EQ(0, vek_log_get_sigsafe_err_fds(&got));
  vek_log_reset_sigsafe_err_fds();
  ASSERT_EQ(1, vek_log_get_sigsafe_err_fds(&got));
  EXPECT_EQ(2, got[0]);
}

// The seconds printed after " T=".
long time_in_header(const std::string &out) {
  size_t pos = out.find(" T=");
  if (pos == std::string::npos)
    return -1;
  return strtol(out.c_str() + pos + 4, nullptr, 10);
}

TEST(SigsafeWriter, HeaderTimeAndPieces) {
  ErrCapture cap;
  vek_log_err_sigsafe("first", " second", " third\n", nullptr);
  std::string out = cap.take();
  EXPECT_THAT(out, MatchesRegex("\n={60} T= [0-9]+\nfirst second third\n"));
  vek_log_err_sigsafe(nullptr, "ignored", nullptr);
  EXPECT_EQ("", cap.take());
}

TEST(SigsafeWriter, GranularityRoundsTheTime) {
  ErrCapture cap;
  vek_log_sigsafe_err_set_granularity(5000);
  vek_log_err_sigsafe("x", nullptr);
  EXPECT_EQ(0, time_in_header(cap.take()) % 5);
  vek_log_sigsafe_err_set_granularity(1000);
}

TEST(RawAssertDeathTest, ReportsExpressionFileAndLine) {
  EXPECT_DEATH(raw_assert(1 + 1 == 3),
               "={60} T=[ 0-9]+\nINTERNAL ERROR: Raw assertion failed in "
               ".* at .*vekerr_test.cc:[0-9]+: 1 \\+ 1 == 3\n");
}

TEST(RawAssertDeathTest, UnreachedCarriesMessage) {
  EXPECT_DEATH(raw_assert_unreached_msg("Out of memory on malloc(). Dying."),
               "Raw assertion failed in .* at .*:[0-9]+: 0\n"
               "Out of memory on malloc\\(\\)\\. Dying\\.\n");
}

}  // namespace
