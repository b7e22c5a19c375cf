// Growth rules and failure paths of the codecs' runtime.

#include "ext/quenlet/quenlet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "lib/malloc/malloc.h"

namespace {

// Stands in for an element destructor: elt points to an int that counts how often that element was
// freed, and nothing is released.
void free_counting(void *elt) {
  ++*static_cast<int *>(elt);
}

TEST(QuenletRuntime, ByteOrder) {
  uint64_t net = quenlet_htonll(0x0102030405060708ull);
  uint8_t bytes[8];
  // Looking at the bytes in memory makes the check hold on hosts of either byte order: the most
  // significant byte, 1, must come first.
  memcpy(bytes, &net, 8);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[7], 8);
  EXPECT_EQ(quenlet_ntohll(net), 0x0102030405060708ull);
}

TEST(QuenletRuntime, ExpandCapacities) {
  struct row {
    const char *name;
    size_t capacity, more, expected;
  };
  // The new capacity is the largest of 8, twice the old one and old plus more. For 8 and 20 that
  // is the largest of 8, 16 and 28, so 28.
  const row rows[] = {
      {"empty grows to 8", 0, 1, 8},
      {"doubles", 8, 1, 16},
      {"takes what is asked when more", 8, 20, 28},
      {"large request from empty", 0, 100, 100},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    size_t cap = r.capacity;
    void *p = r.capacity ? vek_malloc(r.capacity) : nullptr;
    p = quenlet_dynarray_expand(&cap, p, r.more, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(cap, r.expected);
    vek_free(p);
  }
}

TEST(QuenletRuntime, ExpandRefusesOverflow) {
  size_t cap = 8;
  void *p = vek_malloc(8);
  // 8 + SIZE_MAX wraps in the element count. In the next call the count still fits, but multiplied
  // by the element size of 8 it no longer does.
  EXPECT_EQ(quenlet_dynarray_expand(&cap, p, SIZE_MAX, 1), nullptr);
  EXPECT_EQ(quenlet_dynarray_expand(&cap, p, SIZE_MAX / 8, 8), nullptr);
  // A refused expansion leaves both the capacity and the old block alone, so p is still ours to
  // free.
  EXPECT_EQ(cap, 8u);
  vek_free(p);
}

TEST(QuenletRuntime, SetlenZeroFillsAndFreesDropped) {
  int counters[3] = {0, 0, 0};
  size_t cap = 0, len = 0;
  uint8_t err = 0;
  void **slots = static_cast<void **>(quenlet_dynarray_setlen(
      &cap, &len, nullptr, 3, sizeof(void *), free_counting, &err));
  ASSERT_NE(slots, nullptr);
  EXPECT_EQ(cap, 8u);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(slots[2], nullptr);
  for (int i = 0; i < 3; ++i)
    slots[i] = &counters[i];
  // Shrinking from 3 to 1 runs the callback on elements 1 and 2 and clears their slots, while
  // element 0 stays untouched.
  slots = static_cast<void **>(quenlet_dynarray_setlen(
      &cap, &len, slots, 1, sizeof(void *), free_counting, &err));
  EXPECT_EQ(counters[0], 0);
  EXPECT_EQ(counters[1], 1);
  EXPECT_EQ(counters[2], 1);
  EXPECT_EQ(slots[1], nullptr);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(err, 0);
  // On a 64-bit host, SIZE_MAX / 4 elements of 8 bytes overflow the size. The call sets err and
  // keeps the length, and slots remains valid until it is freed below.
  EXPECT_EQ(quenlet_dynarray_setlen(&cap, &len, slots, SIZE_MAX / 4,
                                    sizeof(void *), nullptr, &err),
            nullptr);
  EXPECT_EQ(err, 1);
  EXPECT_EQ(len, 1u);
  vek_free(slots);
}

TEST(QuenletRuntime, SetlenGrowsToTwiceOrWhatIsAsked) {
  size_t cap = 0, len = 0;
  uint8_t err = 0;
  void *p = quenlet_dynarray_setlen(&cap, &len, nullptr, 9, 1, nullptr, &err);
  EXPECT_EQ(cap, 9u);
  // Capacity 9 is too small for 10, and twice 9 is more than what is asked, hence 18.
  p = quenlet_dynarray_setlen(&cap, &len, p, 10, 1, nullptr, &err);
  EXPECT_EQ(cap, 18u);
  // Null is also a regular result for length 0, so callers must look at err, not at the pointer,
  // to detect a failure.
  EXPECT_EQ(quenlet_dynarray_setlen(&cap, &len, nullptr, 0, 1, nullptr, &err),
            nullptr);  // nothing to hold, no error
  EXPECT_EQ(err, 0);
  vek_free(p);
}

TEST(QuenletRuntime, Strings) {
  quenlet_string_t s = {0, 0, nullptr};
  uint8_t err = 0;
  // Even an empty string needs room for its terminator, so reading it allocates the smallest block
  // of 8.
  EXPECT_STREQ(quenlet_string_getstr(&s), "");
  EXPECT_EQ(s.allocated_, 8u);
  EXPECT_EQ(quenlet_string_setstr0(&s, "abcdefgh", 8, &err), 0);
  // Eight characters plus the terminator take 9 bytes, one more than the block had.
  EXPECT_GT(s.allocated_, 8u);
  EXPECT_STREQ(quenlet_string_getstr(&s), "abcdefgh");
  EXPECT_EQ(quenlet_string_setlen(&s, 10, &err), 0);
  // Growing from 8 to 10 zeroes the two new bytes, and the eleventh byte compared is the
  // terminator.
  EXPECT_EQ(memcmp(s.items_, "abcdefgh\0\0\0", 11), 0);
  EXPECT_EQ(quenlet_string_setlen(&s, 3, &err), 0);
  EXPECT_STREQ(quenlet_string_getstr(&s), "abc");
  // A length of SIZE_MAX leaves no room to add the terminator. The call fails and the old text
  // "abc" survives.
  EXPECT_EQ(quenlet_string_setstr0(&s, "x", SIZE_MAX, &err), -1);
  EXPECT_EQ(err, 1);
  EXPECT_STREQ(quenlet_string_getstr(&s), "abc");
  EXPECT_EQ(quenlet_string_setstr0(&s, nullptr, 0, &err), 0);
  EXPECT_STREQ(quenlet_string_getstr(&s), "");
  vek_free(s.items_);
}

}  // namespace
