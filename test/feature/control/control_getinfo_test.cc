// The GETINFO table's shape: every documentation row is covered by an
// earlier prefix row with a helper (so its own missing helper is never
// reached); keys nobody answers come back without answer or message.
#include "feature/control/control_getinfo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(GetinfoTable, DocumentationRowsFollowTheirPrefixRow) {
  const auto rows = getinfo_items();
  EXPECT_EQ(114u, rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const getinfo_item_t &row = rows[i];
    SCOPED_TRACE(std::string(row.varname));
    if (row.fn)
      continue;
    EXPECT_FALSE(row.is_prefix);
    // The first row that would match this key must have a helper.
    bool covered = false;
    for (size_t j = 0; j < i && !covered; ++j) {
      const getinfo_item_t &earlier = rows[j];
      covered = earlier.is_prefix && earlier.fn &&
                row.varname.starts_with(earlier.varname);
      EXPECT_FALSE(!earlier.is_prefix && earlier.varname == row.varname);
    }
    EXPECT_TRUE(covered);
  }
}

TEST(GetinfoTable, UnansweredKeysLeaveNoAnswer) {
  for (const char *key : {"nonsense", "network-status", "onions/current",
                          "current-time/never", "address-mappings/nope"}) {
    SCOPED_TRACE(key);
    char *answer = nullptr;
    const char *errmsg = nullptr;
    EXPECT_EQ(0, handle_getinfo_helper(nullptr, key, &answer, &errmsg));
    EXPECT_EQ(nullptr, answer);
    EXPECT_EQ(nullptr, errmsg);
  }
}

}  // namespace
