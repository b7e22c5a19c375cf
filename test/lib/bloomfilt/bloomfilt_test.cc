/*
 * Checks how a Bloom filter is sized, that added items are reported present, and that false
 * positives stay rare. The first two tests pass their own SipHash callback and a fixed key; the
 * last uses the digest wrapper, which is created without a key argument. Filters are made, filled,
 * queried and freed within the same test.
 */
#include "lib/bloomfilt/bloomfilt.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ext/siphash/siphash.h"

namespace {

// A hash over 4-byte items.
uint64_t u32_siphash(const uint8_t *key16, const void *item) {
  const sipkey key = sipkey_from_bytes(key16);
  return siphash24(item, sizeof(uint32_t), &key);
}

const uint8_t kKey[BLOOMFILT_KEY_LEN] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                         12, 13, 14, 15, 16, 17, 18, 19, 20};

TEST(BloomfiltTest, SizeGrowsInPowersOfTwo) {
  // The bit count is 32 times the largest power of two not above max_elements: 1000 gives 512 * 32
  // = 16384. Counts below 1 act as 1, and 1 << 30 stops at 2^31 bits.
  struct row {
    const char *name;
    int max_elements;
    size_t bits;
  } rows[] = {
      {"zero", 0, 32},          {"one", 1, 32},
      {"two", 2, 64},           {"thousand", 1000, 16384},
      {"1024", 1024, 32768},    {"negative", -5, 32},
      {"clamped", 1 << 30, size_t(1) << 31},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    bloomfilt_t *bf = bloomfilt_new(r.max_elements, u32_siphash, kKey);
    EXPECT_EQ(bloomfilt_n_bits(bf), r.bits);
    bloomfilt_free(bf);
    // Freeing also clears the caller's variable.
    EXPECT_EQ(bf, nullptr);
  }
}

TEST(BloomfiltTest, AddedItemsArePresentAndFalsePositivesRare) {
  bloomfilt_t *bf = bloomfilt_new(1000, u32_siphash, kKey);
  for (uint32_t i = 0; i < 1000; ++i)
    EXPECT_EQ(bloomfilt_probably_contains(bf, &i), 0);
  // Only the 500 even numbers go in, so 16384 bits give about 32 per item.
  for (uint32_t i = 0; i < 1000; i += 2)
    bloomfilt_add(bf, &i);
  int false_positives = 0;
  for (uint32_t i = 0; i < 1000; ++i) {
    if (i % 2 == 0)
      EXPECT_EQ(bloomfilt_probably_contains(bf, &i), 1);
    else
      false_positives += bloomfilt_probably_contains(bf, &i);
  }
  // About 32 bits per item: the expected rate is far below 1%.
  EXPECT_LT(false_positives, 10);
  bloomfilt_free(bf);
}

TEST(BloomfiltTest, DigestSetsHaveIndependentKeys) {
  digestset_t *a = digestset_new(100);
  digestset_t *b = digestset_new(100);
  char digest[20];
  int same_answers = 0;
  for (int i = 0; i < 200; ++i) {
    // Zeroing first leaves 20 defined bytes that differ only in the copied int.
    memset(digest, 0, sizeof(digest));
    memcpy(digest, &i, sizeof(i));
    if (i < 100) {
      digestset_add(a, digest);
      EXPECT_EQ(digestset_probably_contains(a, digest), 1);
    }
    same_answers += digestset_probably_contains(b, digest);
  }
  // B saw nothing: with its own random key it reports (almost) nothing.
  EXPECT_LT(same_answers, 5);
  digestset_free(a);
  digestset_free(b);
  bloomfilt_free_(nullptr);
}

}  // namespace
