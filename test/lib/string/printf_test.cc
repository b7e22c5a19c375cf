/*
 * Checks what the vek_ printf functions write, return and allocate when the output fits, is cut
 * short or is refused.
 */
#include "lib/string/printf.h"

#include <cstring>

#include <gtest/gtest.h>

#include "lib/malloc/malloc.h"

namespace {

TEST(Printf, SnprintfTruncatesAndReportsIt) {
  char buf[16];
  // Filler that shows which bytes a call touched: with size 4, three letters and the NUL fill
  // indices 0 to 3 and buf[4] keeps its 'x'.
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(vek_snprintf(buf, 4, "%s", "abcdef"), -1);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(buf[4], 'x');

  EXPECT_EQ(vek_snprintf(buf, 7, "%s", "abcdef"), 6);
  EXPECT_STREQ(buf, "abcdef");
  // Exactly the size: no room for the NUL is truncation.
  EXPECT_EQ(vek_snprintf(buf, 6, "%s", "abcdef"), -1);
  EXPECT_STREQ(buf, "abcde");
}

TEST(Printf, SnprintfRejectsSizesWithoutWriting) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(vek_snprintf(buf, 0, "%d", 1), -1);
  EXPECT_EQ(buf[0], 'x');
  // A size above SIZE_T_CEILING is refused like zero, before the first byte is written.
  EXPECT_EQ(vek_snprintf(buf, SIZE_T_CEILING + 1, "%d", 1), -1);
  EXPECT_EQ(buf[0], 'x');
}

TEST(Printf, AsprintfAllocatesExactly) {
  char *s = nullptr;
  EXPECT_EQ(vek_asprintf(&s, "%s-%d", "abc", 42), 6);
  EXPECT_STREQ(s, "abc-42");
  // The caller owns the result, and s is reused below, so it is freed first.
  vek_free(s);

  EXPECT_EQ(vek_asprintf(&s, "%s", ""), 0);
  EXPECT_STREQ(s, "");
  vek_free(s);

  std::string big(100000, 'q');
  EXPECT_EQ(vek_asprintf(&s, "%s!", big.c_str()), 100001);
  EXPECT_EQ(big + "!", s);
  vek_free(s);
}

}  // namespace
