#include "lib/string/str_is.h"

#include <gtest/gtest.h>

namespace {

// A name compared without measuring the string first: equal only when
// the string ends exactly where the name does.
TEST(StrIs, ComparesWholeNames) {
  struct row {
    const char *name, *s, *text;
    bool want;
  };
  const row rows[] = {
      {"same", "Exit", "Exit", true},
      {"string longer", "Exits", "Exit", false},
      {"string shorter", "Exi", "Exit", false},
      {"differs in the middle", "Eyit", "Exit", false},
      {"both empty", "", "", true},
      {"empty name", "a", "", false},
      {"empty string", "", "a", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(str_is(r.s, r.text), r.want);
  }
}

}  // namespace
