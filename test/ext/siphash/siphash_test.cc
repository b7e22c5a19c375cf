/*
 * Compares a keyed 64-bit hash with a table of known outputs and then checks the handling of one
 * process-wide key. The table is indexed by message length, and its key and messages are counting
 * bytes, so the tests can rebuild each input instead of storing it. The global key is state shared
 * by the tests: it has to be unset before it is set, and set before the global variant hashes. The
 * test that installs it in this process removes it again, while the two misuse cases run in child
 * processes.
 */
#include "ext/siphash/siphash.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

// SipHash-2-4 reference vectors: key 00 01 .. 0f, message 00 01 .. (len-1).
constexpr std::array<uint64_t, 64> kVectors = {
    0x726fdb47dd0e0e31ull, 0x74f839c593dc67fdull, 0x0d6c8009d9a94f5aull,
    0x85676696d7fb7e2dull, 0xcf2794e0277187b7ull, 0x18765564cd99a68dull,
    0xcbc9466e58fee3ceull, 0xab0200f58b01d137ull, 0x93f5f5799a932462ull,
    0x9e0082df0ba9e4b0ull, 0x7a5dbbc594ddb9f3ull, 0xf4b32f46226bada7ull,
    0x751e8fbc860ee5fbull, 0x14ea5627c0843d90ull, 0xf723ca908e7af2eeull,
    0xa129ca6149be45e5ull, 0x3f2acc7f57c29bdbull, 0x699ae9f52cbe4794ull,
    0x4bc1b3f0968dd39cull, 0xbb6dc91da77961bdull, 0xbed65cf21aa2ee98ull,
    0xd0f2cbb02e3b67c7ull, 0x93536795e3a33e88ull, 0xa80c038ccd5ccec8ull,
    0xb8ad50c6f649af94ull, 0xbce192de8a85b8eaull, 0x17d835b85bbb15f3ull,
    0x2f2e6163076bcfadull, 0xde4daaaca71dc9a5ull, 0xa6a2506687956571ull,
    0xad87a3535c49ef28ull, 0x32d892fad841c342ull, 0x7127512f72f27cceull,
    0xa7f32346f95978e3ull, 0x12e0b01abb051238ull, 0x15e034d40fa197aeull,
    0x314dffbe0815a3b4ull, 0x027990f029623981ull, 0xcadcd4e59ef40c4dull,
    0x9abfd8766a33735cull, 0x0e3ea96b5304a7d0ull, 0xad0c42d6fc585992ull,
    0x187306c89bc215a9ull, 0xd4a60abcf3792b95ull, 0xf935451de4f21df2ull,
    0xa9538f0419755787ull, 0xdb9acddff56ca510ull, 0xd06c98cd5c0975ebull,
    0xe612a3cb9ecba951ull, 0xc766e62cfcadaf96ull, 0xee64435a9752fe72ull,
    0xa192d576b245165aull, 0x0a8787bf8ecb74b2ull, 0x81b3e73d20b49b6full,
    0x7fa8220ba3b2eceaull, 0x245731c13ca42499ull, 0xb78dbfaf3a8d83bdull,
    0xea1ad565322a1a0bull, 0x60e61c23a3795013ull, 0x6606d7e446282b93ull,
    0x6ca4ecb15c5f91e1ull, 0x9f626da15c9625f3ull, 0xe51b38608ef25f57ull,
    0x958a324ceb064572ull,  
};

// Returns the bytes 0 to 15, the key under which the table was made.
std::array<uint8_t, 16> key_bytes() {
  std::array<uint8_t, 16> k;
  for (size_t i = 0; i < k.size(); ++i)
    k[i] = uint8_t(i);
  return k;
}

TEST(SipHash, ReferenceVectors) {
  // The array is a temporary that is gone after this statement. That is fine because the sipkey
  // holds the two words themselves, not a pointer to the bytes.
  const sipkey key = sipkey_from_bytes(key_bytes().data());
  uint8_t msg[64];
  for (size_t i = 0; i < sizeof(msg); ++i)
    msg[i] = uint8_t(i);
  // Each message is a prefix of msg, starting with the empty one for entry 0. Lengths 0 to 63
  // cover every possible count of bytes left over after the last full 8-byte word.
  for (size_t len = 0; len < kVectors.size(); ++len) {
    SCOPED_TRACE(len);
    EXPECT_EQ(kVectors[len], siphash24(msg, len, &key));
  }
}

TEST(SipHash, KeyBytesAreLittleEndianWords) {
  const sipkey key = sipkey_from_bytes(key_bytes().data());
  // Byte 0 is the lowest byte of k0 and byte 8 the lowest of k1, whatever the byte order of the
  // host.
  EXPECT_EQ(0x0706050403020100ull, key.k0);
  EXPECT_EQ(0x0f0e0d0c0b0a0908ull, key.k1);
}

TEST(SipHash, GlobalKeyLifecycle) {
  const sipkey key = sipkey_from_bytes(key_bytes().data());
  const uint8_t msg[15] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  // This relies on no earlier test having left a key behind, which is why every key set below is
  // also unset.
  EXPECT_FALSE(siphash_global_key_is_set());
  siphash_set_global_key(&key);
  EXPECT_TRUE(siphash_global_key_is_set());
  // The message is 15 counting bytes, so entry 15 applies and the global variant must agree with
  // the keyed one.
  EXPECT_EQ(kVectors[15], siphash24g(msg, sizeof(msg)));
  siphash_unset_global_key();
  EXPECT_FALSE(siphash_global_key_is_set());
  // A fresh key can be installed after the old one was removed.
  const sipkey other = {1, 2};
  siphash_set_global_key(&other);
  EXPECT_EQ(siphash24(msg, sizeof(msg), &other), siphash24g(msg, sizeof(msg)));
  siphash_unset_global_key();
}

using SipHashDeathTest = ::testing::Test;

// The statement runs in a child process, so its abort does not end the test run. The second
// argument is a pattern that must occur in the child's error output.
TEST_F(SipHashDeathTest, HashingWithoutKeyEndsProcess) {
  EXPECT_DEATH(siphash24g("x", 1), "the_siphash_key_is_set");
}

TEST_F(SipHashDeathTest, SettingKeyTwiceEndsProcess) {
  const sipkey key = {1, 2};
  // Both calls sit in one statement because the key set by the first exists only in the child. The
  // parent's global key stays unset.
  EXPECT_DEATH(
      {
        siphash_set_global_key(&key);
        siphash_set_global_key(&key);
      },
      "! the_siphash_key_is_set");
}

}  // namespace
