/*
 * Exercises an arena allocator that carves aligned pieces out of 4096-byte chunks and gives an
 * oversized request a chunk of its own. Each test starts with a fresh arena, allocates from it and
 * compares the reported byte counts, pointer distances and ownership answers with exact values.
 * Teardown then drops the arena as a whole, so the pieces are not freed one by one.
 */
#include "lib/memarea/memarea.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

class MemareaTest : public ::testing::Test {
 protected:
  // The drop must also null the variable passed to it, which the next check confirms.
  void TearDown() override {
    memarea_drop_all(area_);
    EXPECT_EQ(nullptr, area_);
  }
  size_t allocated() {
    size_t a, u;
    memarea_get_stats(area_, &a, &u);
    return a;
  }
  size_t used() {
    size_t a, u;
    memarea_get_stats(area_, &a, &u);
    return u;
  }
  memarea_t *area_ = memarea_new();
};

TEST_F(MemareaTest, NewArenaStats) {
  EXPECT_EQ(4096u, allocated());
  EXPECT_EQ(24u, used());
  memarea_assert_ok(area_);
}

// The rows share one arena, so the totals build up: 8, 16, 24, and then nine bytes take 16 more to
// give 40, on top of the 24 used at the start.
TEST_F(MemareaTest, AllocationSizesTable) {
  struct Row {
    const char *name;
    size_t n;
    size_t used_after;
  };
  // Each allocation consumes its size rounded up to 8; 0 counts as 1.
  const Row rows[] = {
      {"one byte", 1, 24 + 8},
      {"zero bytes", 0, 24 + 16},
      {"eight bytes", 8, 24 + 24},
      {"nine bytes", 9, 24 + 40},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    void *p = memarea_alloc(area_, row.n);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 8);
    EXPECT_TRUE(memarea_owns_ptr(area_, p));
    EXPECT_EQ(row.used_after, used());
  }
  memarea_assert_ok(area_);
}

TEST_F(MemareaTest, ConsecutiveSmallAllocationsAreEightApart) {
  char *a = static_cast<char *>(memarea_alloc(area_, 1));
  char *b = static_cast<char *>(memarea_alloc(area_, 1));
  EXPECT_EQ(8, b - a);
}

TEST_F(MemareaTest, LargeRequestGetsDedicatedSecondChunk) {
  char *small = static_cast<char *>(memarea_alloc(area_, 16));
  void *big = memarea_alloc(area_, 5000);
  // The dedicated chunk counts 5000 bytes plus 24 of overhead.
  EXPECT_EQ(4096u + 5024u, allocated());
  memset(big, 0xee, 5000);
  // The next small request still comes from the first chunk.
  char *next = static_cast<char *>(memarea_alloc(area_, 16));
  EXPECT_EQ(16, next - small);
  EXPECT_TRUE(memarea_owns_ptr(area_, big));
  memarea_assert_ok(area_);
}

TEST_F(MemareaTest, FullChunkStartsANewOne) {
  std::vector<void *> ptrs;
  // 600 pieces of 16 bytes need 9600 bytes, more than one 4096-byte chunk can hold.
  for (int i = 0; i < 600; ++i)
    ptrs.push_back(memarea_alloc_zero(area_, 16));
  EXPECT_GT(allocated(), 4096u);
  for (void *p : ptrs)
    EXPECT_TRUE(memarea_owns_ptr(area_, p));
  memarea_assert_ok(area_);
  memarea_clear(area_);
  EXPECT_EQ(4096u, allocated());
  EXPECT_EQ(24u, used());
  for (void *p : ptrs)
    EXPECT_FALSE(memarea_owns_ptr(area_, p));
}

TEST_F(MemareaTest, Duplicates) {
  // A cut copy still gets its terminator, and a limit beyond the end stops at the source's own
  // NUL.
  EXPECT_STREQ("abcd", memarea_strndup(area_, "abcdefghij", 4));
  EXPECT_STREQ("ab", memarea_strndup(area_, "ab", 10));
  EXPECT_STREQ("hello", memarea_strdup(area_, "hello"));
  const char bytes[] = {1, 0, 2};
  EXPECT_EQ(0, memcmp(bytes, memarea_memdup(area_, bytes, 3), 3));
  int x = 5;
  EXPECT_FALSE(memarea_owns_ptr(area_, &x));
}

// The body runs in a child process, so this arena is intact at teardown. 5000 is a multiple of 8,
// which leaves no padding before the sentinel.
TEST_F(MemareaTest, OverrunIsCaughtBySentinel) {
  EXPECT_DEATH(
      {
        char *p = static_cast<char *>(memarea_alloc(area_, 5000));
        // Write past the dedicated chunk's memory into the sentinel.
        memset(p + 5000, 0, 1);
        memarea_assert_ok(area_);
      },
      "Assertion sent_val == 0x90806622u failed");
}

}  // namespace
