/*
 * Checks the map between names and small integer ids in both directions. Ids are handed out from 0
 * in order of first use, and lookups by name or by id must agree with that order. The fixture
 * starts each test with a zeroed map and clears it afterwards; the hash key is set once for the
 * whole suite, before the first name is hashed.
 */
#include "lib/container/namemap.h"

#include <gtest/gtest.h>

#include <string>

#include "support/siphash_key.h"

namespace {

class NamemapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test_install_siphash_key(); }
  void TearDown() override { namemap_clear(&map_); }
  namemap_t map_{};
};

TEST_F(NamemapTest, IdsAreDenseInOrderOfFirstUse) {
  EXPECT_EQ(namemap_get_or_create_id(&map_, "alpha"), 0u);
  EXPECT_EQ(namemap_get_or_create_id(&map_, "beta"), 1u);
  EXPECT_EQ(namemap_get_or_create_id(&map_, "alpha"), 0u);
  EXPECT_EQ(namemap_get_id(&map_, "beta"), 1u);
  EXPECT_EQ(namemap_get_id(&map_, "gamma"), NAMEMAP_ERR);
  EXPECT_STREQ(namemap_get_name(&map_, 1), "beta");
  EXPECT_EQ(namemap_get_size(&map_), 2u);
}

// A thousand names force the hash table to be rebuilt several times; ids must not depend on where
// a name sits in it.
TEST_F(NamemapTest, ManyNamesKeepTheirIdsAcrossTableGrowth) {
  for (unsigned i = 0; i < 1000; ++i)
    ASSERT_EQ(namemap_get_or_create_id(&map_, ("n" + std::to_string(i)).c_str()),
              i);
  for (unsigned i = 0; i < 1000; ++i) {
    const std::string name = "n" + std::to_string(i);
    ASSERT_EQ(namemap_get_id(&map_, name.c_str()), i);
    ASSERT_EQ(namemap_get_name(&map_, i), name);
  }
}

// The limit is inclusive. One character more is refused by creation as well as lookup, and the
// failed creation adds nothing to the size.
TEST_F(NamemapTest, NameLengthLimit) {
  const std::string longest(NAMEMAP_MAX_NAME_LEN, 'x');
  const std::string too_long(NAMEMAP_MAX_NAME_LEN + 1, 'x');
  EXPECT_EQ(namemap_get_or_create_id(&map_, longest.c_str()), 0u);
  EXPECT_EQ(namemap_get_id(&map_, longest.c_str()), 0u);
  EXPECT_EQ(namemap_get_or_create_id(&map_, too_long.c_str()), NAMEMAP_ERR);
  EXPECT_EQ(namemap_get_id(&map_, too_long.c_str()), NAMEMAP_ERR);
  EXPECT_EQ(namemap_get_size(&map_), 1u);
}

TEST_F(NamemapTest, FormatsUnknownIds) {
  for (const char *name : {"a", "b", "c"})
    namemap_get_or_create_id(&map_, name);
  EXPECT_STREQ(namemap_fmt_name(&map_, 2), "c");
  // An id without a name is printed in braces, while namemap_get_name() returns null for it.
  // NAMEMAP_ERR is the largest 32-bit value and is formatted in the same way.
  EXPECT_STREQ(namemap_fmt_name(&map_, 7), "{7}");
  EXPECT_STREQ(namemap_fmt_name(&map_, NAMEMAP_ERR), "{4294967295}");
  EXPECT_EQ(namemap_get_name(&map_, 3), nullptr);
}

TEST_F(NamemapTest, UnusedAndClearedMapsAreEmpty) {
  // A zeroed map needs no namemap_init() before use. Clearing returns it to that state, so
  // numbering begins at 0 again.
  EXPECT_EQ(namemap_get_size(&map_), 0u);
  EXPECT_EQ(namemap_get_name(&map_, 0), nullptr);
  EXPECT_EQ(namemap_get_id(&map_, "a"), NAMEMAP_ERR);
  namemap_get_or_create_id(&map_, "a");
  namemap_clear(&map_);
  EXPECT_EQ(namemap_get_size(&map_), 0u);
  EXPECT_EQ(map_.names, nullptr);
  EXPECT_EQ(map_.head.hth_table, nullptr);
  EXPECT_EQ(namemap_get_or_create_id(&map_, "b"), 0u);  // usable again
  namemap_clear(nullptr);
}

TEST_F(NamemapTest, InitGivesAnEmptyUsableMap) {
  namemap_init(&map_);
  // Explicit initialisation allocates the name list at once, unlike a zeroed or cleared map, where
  // it is null.
  EXPECT_NE(map_.names, nullptr);
  EXPECT_EQ(namemap_get_size(&map_), 0u);
  EXPECT_EQ(namemap_get_or_create_id(&map_, "x"), 0u);
}

}  // namespace
