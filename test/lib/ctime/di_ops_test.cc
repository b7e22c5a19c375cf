/*
 * Checks byte comparison, zero detection, conditional copying, weighted choice and a map with
 * 32-byte keys. The first groups call stateless functions on small fixed inputs, mostly through
 * tables of expected results. The map tests share a fixture whose map starts as a null pointer,
 * grows through dimap_add_entry and is freed after each test. Broken preconditions are expected to
 * end the process, so they run as death tests that match the text of the failed assertion.
 */
#include "lib/ctime/di_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/malloc/malloc.h"

namespace {

// Both vectors in a row must have the same length, since the loop takes the size from a alone.
struct CmpRow {
  const char *name;
  std::vector<uint8_t> a;
  std::vector<uint8_t> b;
  int eq;
  int order;  // sign of the comparison
};

// Reduces a comparison to -1, 0 or 1, so that only its direction is tested and not its magnitude.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(DiOps, EqualityAndOrderTable) {
  const CmpRow rows[] = {
      {"empty", {}, {}, 1, 0},
      {"equal", {1, 2, 3}, {1, 2, 3}, 1, 0},
      {"last byte differs", {1, 2, 3}, {1, 2, 4}, 0, -1},
      {"first byte decides", {2, 0, 0}, {1, 9, 9}, 0, 1},
      {"unsigned bytes", {0x80}, {0x7f}, 0, 1},
      {"high bytes", {0xff, 0x00}, {0xff, 0x01}, 0, -1},
  };
  for (const CmpRow &row : rows) {
    SCOPED_TRACE(row.name);
    const size_t n = row.a.size();
    EXPECT_EQ(row.eq, vek_memeq(row.a.data(), row.b.data(), n));
    EXPECT_EQ(!row.eq, vek_memneq(row.a.data(), row.b.data(), n));
    EXPECT_EQ(row.order, sign(vek_memcmp(row.a.data(), row.b.data(), n)));
    // Swapping the operands must flip the sign. For 0x80 against 0x7f this also needs unsigned
    // bytes, as signed ones would compare -128 with 127.
    EXPECT_EQ(-row.order, sign(vek_memcmp(row.b.data(), row.a.data(), n)));
  }
}

TEST(DiOps, ZeroTest) {
  uint8_t buf[34] = {0};
  EXPECT_EQ(1, safe_mem_is_zero(buf, 0));
  EXPECT_EQ(1, safe_mem_is_zero(buf, sizeof(buf)));
  buf[33] = 0x01;
  EXPECT_EQ(0, safe_mem_is_zero(buf, sizeof(buf)));
  // The nonzero byte sits at index 33, just outside this length.
  EXPECT_EQ(1, safe_mem_is_zero(buf, 33));
  buf[0] = 0x80;
  EXPECT_EQ(0, safe_mem_is_zero(buf, 1));
}

TEST(DiOps, ConditionalCopy) {
  uint8_t dest[4] = {1, 2, 3, 4};
  const uint8_t src[4] = {9, 9, 9, 9};
  memcpy_if_true_timei(false, dest, src, 4);
  EXPECT_EQ(0, memcmp(dest, "\x01\x02\x03\x04", 4));
  memcpy_if_true_timei(true, dest, src, 4);
  EXPECT_EQ(0, memcmp(dest, src, 4));
}

TEST(DiOps, WeightedChoiceTable) {
  // The running sums are 0, 5 and 10, so values 0 to 4 pick index 1 and 5 to 9 pick index 2. Index
  // 0 has no weight and is never picked.
  const uint64_t weights[] = {0, 5, 5};
  struct Row {
    uint64_t rand_val;
    int expected;
  };
  const Row rows[] = {{0, 1}, {4, 1}, {5, 2}, {9, 2}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.rand_val);
    EXPECT_EQ(row.expected,
              select_array_member_cumulative_timei(weights, 3, 10,
                                                   row.rand_val));
  }
  const uint64_t one[] = {7};
  EXPECT_EQ(0, select_array_member_cumulative_timei(one, 1, 7, 6));
}

TEST(DiOpsDeathTest, WeightedChoiceFailures) {
  const uint64_t weights[] = {3, 4};
  // The weights add up to 7, not 8.
  EXPECT_DEATH(select_array_member_cumulative_timei(weights, 2, 8, 1),
               ": total_so_far == total\n");
  // The random value must be below the total; 7 selects no member.
  EXPECT_DEATH(select_array_member_cumulative_timei(weights, 2, 7, 7),
               ": n_chosen == 1\n");
  EXPECT_DEATH(select_array_member_cumulative_timei(weights, 0, 0, 0),
               ": n_chosen == 1\n");
}

class DimapTest : public ::testing::Test {
 protected:
  // No destructor is passed, because the values left in the map point to locals of the test.
  void TearDown() override { dimap_free(map_, nullptr); }
  static void key(uint8_t *out, uint8_t b) { memset(out, b, 32); }
  dimap_t *map_ = nullptr;
};

TEST_F(DimapTest, SearchAddAndMiss) {
  uint8_t k1[32], k2[32], k3[32];
  key(k1, 1);
  key(k2, 2);
  key(k3, 3);
  int v1 = 1, v2 = 2, dflt = 0;
  EXPECT_EQ(&dflt, dimap_search(map_, k1, &dflt));
  dimap_add_entry(&map_, k1, &v1);
  dimap_add_entry(&map_, k2, &v2);
  EXPECT_EQ(&v2, dimap_search(map_, k2, &dflt));
  EXPECT_EQ(&v1, dimap_search(map_, k1, &dflt));
  EXPECT_EQ(&dflt, dimap_search(map_, k3, &dflt));
  k3[31] = 2;  // shares only its last byte with k2
  EXPECT_EQ(&dflt, dimap_search(map_, k3, &dflt));
}

TEST_F(DimapTest, FreeCallsValueDestructor) {
  uint8_t k[32];
  key(k, 7);
  dimap_add_entry(&map_, k, vek_strdup("owned"));
  // This call also clears map_, so the free in TearDown finds nothing to release twice.
  dimap_free(map_, vek_free_);
  EXPECT_EQ(nullptr, map_);
}

TEST_F(DimapTest, DuplicateKeyAndNullValueAreFatal) {
  uint8_t k[32];
  key(k, 1);
  int v = 0;
  dimap_add_entry(&map_, k, &v);
  // The failing call runs in a child process, so the parent's map keeps its single entry.
  EXPECT_DEATH(dimap_add_entry(&map_, k, &v), ": ! old_val\n");
  uint8_t other[32];
  key(other, 2);
  EXPECT_DEATH(dimap_add_entry(&map_, other, nullptr), ": val\n");
}

}  // namespace
