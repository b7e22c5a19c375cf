/*
 * Pins both version strings to their exact text, and requires the reported compiler name and
 * three-number version to fit the compiler building this test.
 */
#include "lib/version/vek_version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

TEST(Version, Strings) {
  EXPECT_STREQ("0.4.9.18", get_version());
  EXPECT_STREQ("0.4.9.18", get_short_version());
}

TEST(Version, NamesTheCompilerThatBuiltIt) {
#if defined(__clang__)
  EXPECT_STREQ("clang", get_compiler_name());
#else
  EXPECT_STREQ("gcc", get_compiler_name());
#endif
  EXPECT_THAT(get_compiler_version(),
              ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
}

}  // namespace
