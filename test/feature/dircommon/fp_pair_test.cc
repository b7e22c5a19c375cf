// The map keyed by (identity, signing key) digest pairs.
#include "feature/dircommon/fp_pair.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/siphash_key.h"

namespace {

// Fills each half with one repeated byte, so two keys differ exactly where their letters do.
fp_pair_t pair(char first, char second) {
  fp_pair_t p;
  memset(p.first, first, DIGEST_LEN);
  memset(p.second, second, DIGEST_LEN);
  return p;
}

struct FpPairMap : testing::Test {
  void SetUp() override {
    // Installed before the map exists, so that no key is hashed before it is set.
    test_install_siphash_key();
    map = fp_pair_map_new();
  }
  // The values are not owned by the map, hence no free function. After the last test the map is
  // already null here.
  void TearDown() override { fp_pair_map_free(map, nullptr); }
  fp_pair_map_t *map = nullptr;
  int a = 1, b = 2, c = 3;
};

// Setting returns the value that was replaced, or null for a new key, so the size stays 2 when c
// takes the place of a.
TEST_F(FpPairMap, SetReplacesAndPairsDifferInEitherHalf) {
  const fp_pair_t ab = pair('a', 'b'), ac = pair('a', 'c');
  EXPECT_EQ(nullptr, fp_pair_map_set(map, &ab, &a));
  EXPECT_EQ(nullptr, fp_pair_map_set(map, &ac, &b));
  EXPECT_EQ(2, fp_pair_map_size(map));
  EXPECT_EQ(&a, fp_pair_map_set(map, &ab, &c));
  EXPECT_EQ(2, fp_pair_map_size(map));
  EXPECT_EQ(&c, fp_pair_map_get(map, &ab));
  EXPECT_EQ(&b, fp_pair_map_get_by_digests(map, ac.first, ac.second));
  // The halves of ac swapped: order is part of the key.
  const fp_pair_t ca = pair('c', 'a');
  EXPECT_EQ(nullptr, fp_pair_map_get(map, &ca));
  EXPECT_EQ(&b, fp_pair_map_remove(map, &ac));
  EXPECT_EQ(nullptr, fp_pair_map_remove(map, &ac));
  EXPECT_EQ(1, fp_pair_map_size(map));
  fp_pair_map_assert_ok(map);
}

TEST_F(FpPairMap, WalkingWithRemovalEmptiesTheMapAndSeesEveryKey) {
  int values[200];
  for (int i = 0; i < 200; ++i) {
    fp_pair_t p = pair('x', 'y');
    // The index goes into the first bytes of the key, which makes the 200 keys distinct and lets
    // the walk find the matching value.
    memcpy(p.first, &i, sizeof(i));
    fp_pair_map_set(map, &p, &values[i]);
  }
  fp_pair_map_assert_ok(map);
  int seen = 0;
  for (fp_pair_map_iter_t *it = fp_pair_map_iter_init(map);
       !fp_pair_map_iter_done(it);) {
    fp_pair_t key;
    void *val = nullptr;
    fp_pair_map_iter_get(it, &key, &val);
    int i = 0;
    memcpy(&i, key.first, sizeof(i));
    EXPECT_EQ(&values[i], val);
    ++seen;
    // Removes the current entry and gives the next one, so the old iterator must not be used
    // again.
    it = fp_pair_map_iter_next_rmv(map, it);
  }
  EXPECT_EQ(200, seen);
  EXPECT_TRUE(fp_pair_map_isempty(map));
  fp_pair_map_assert_ok(map);
}

TEST_F(FpPairMap, FreeReleasesEveryValue) {
  // Static because the callback below captures nothing.
  static int freed = 0;
  for (char k = 'a'; k < 'k'; ++k) {
    const fp_pair_t p = pair(k, k);
    fp_pair_map_set(map, &p, new int(k));
  }
  fp_pair_map_free(map, [](void *v) {
    delete static_cast<int *>(v);
    ++freed;
  });
  EXPECT_EQ(nullptr, map);
  EXPECT_EQ(10, freed);
}

}  // namespace
