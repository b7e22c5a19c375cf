/*
 * Checks that vek_getpass dies with the failed condition when the buffer length is zero or exceeds
 * SSIZE_MAX.
 */
#include "lib/term/getpass.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using GetpassDeathTest = ::testing::Test;

TEST_F(GetpassDeathTest, BufferSizeIsChecked) {
  char buf[4];
  EXPECT_DEATH(vek_getpass("p: ", buf, 0), "buflen >= 1");
  EXPECT_DEATH(vek_getpass("p: ", buf, size_t(SSIZE_MAX) + 1),
               "buflen <= SSIZE_MAX");
}

}  // namespace
