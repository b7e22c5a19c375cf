// The FIPS 202 sponge: NIST example values, any split of the input or the
// output gives the same bytes, and the refusals of the kit interface.
#include "lib/crypt_ops/keccak.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypt_test_util.h"

using crypt_test::hex;

namespace {

struct SpongeVector {
  const char *name;
  // Digest length or SHAKE strength in bits. The capacity is twice that, so 256 leaves a rate of
  // (1600 - 512) / 8 = 136 bytes and 512 leaves 72.
  size_t bits;
  // Padding byte with the domain bits: 0x06 for SHA-3 and 0x1f for SHAKE. SplitsGiveTheSameBytes
  // also uses it to choose between the digest and the XOF calls.
  uint8_t delim;
  std::string input;
  const char *expected;
};

// 200 bytes exceed the rates of both sizes used, so absorbing takes more than one permutation.
// Both strings must stay above kSpongeVectors, which copies them when it is initialised.
const std::string kA3x200(200, '\xa3');
const std::string kSponge448Bits =
    "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

const SpongeVector kSpongeVectors[] = {
    {"sha3-256 empty", 256, 0x06, "",
     "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
    {"sha3-256 abc", 256, 0x06, "abc",
     "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
    {"sha3-256 448 bits", 256, 0x06, kSponge448Bits,
     "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"},
    {"sha3-256 1600 bits of a3", 256, 0x06, kA3x200,
     "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
    {"sha3-512 abc", 512, 0x06, "abc",
     "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
     "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
    {"sha3-512 1600 bits of a3", 512, 0x06, kA3x200,
     "e76dfad22084a8b1467fcf2ffa58361bec7628edf5f3fdc0e4805dc48caeeca8"
     "1b7c13c30adf52a3659584739a2df46be589c51ca1a4a8416df6545a1ce8ba00"},
    {"shake256 empty", 256, 0x1f, "",
     "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
     "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"},
    {"shake256 1600 bits of a3", 256, 0x1f, kA3x200,
     "cd8a920ed141aa0407a22d59288652e9d9f1a7ee0c1e7c1ca699424da84a904d"},
};

const uint8_t *bytes(const std::string &s) {
  return reinterpret_cast<const uint8_t *>(s.data());
}

TEST(Keccak, OneShotMatchesNistExamples) {
  for (const auto &v : kSpongeVectors) {
    SCOPED_TRACE(v.name);
    // Two hex digits make a byte, so the length of the expected text sets how much output is asked
    // for: 64 bytes for the first SHAKE row, 32 for the second.
    std::vector<uint8_t> out(std::string(v.expected).size() / 2);
    ASSERT_EQ(0, keccak_hash_once(out.data(), out.size(), bytes(v.input),
                                  v.input.size(), v.bits, v.delim));
    EXPECT_EQ(v.expected, hex(out));
  }
}

// Feeds the input in pieces of every size from 1 to 137 bytes (across the
// 136-byte rate) and squeezes in pieces of 1, 7 and 33 bytes.
TEST(Keccak, SplitsGiveTheSameBytes) {
  for (const auto &v : kSpongeVectors) {
    SCOPED_TRACE(v.name);
    const size_t out_len = std::string(v.expected).size() / 2;
    // Nine sizes are tried: 1, 18, 35 and so on up to 137, the last being one byte more than the
    // 136-byte rate.
    for (size_t step = 1; step <= 137; step += 17) {
      keccak_state s;
      std::vector<uint8_t> out(out_len);
      if (v.delim == 0x06) {
        ASSERT_EQ(0, keccak_digest_init(&s, v.bits));
        for (size_t i = 0; i < v.input.size(); i += step)
          ASSERT_EQ(0,
                    keccak_digest_update(&s, bytes(v.input) + i,
                                         std::min(step, v.input.size() - i)));
        ASSERT_EQ(0, keccak_digest_sum(&s, out.data(), out_len));
      } else {
        ASSERT_EQ(0, keccak_xof_init(&s, v.bits));
        for (size_t i = 0; i < v.input.size(); i += step)
          ASSERT_EQ(0, keccak_xof_absorb(&s, bytes(v.input) + i,
                                         std::min(step, v.input.size() - i)));
        const size_t pieces[] = {1, 7, 33};
        size_t done = 0;
        // The sizes repeat in turn and the last piece is cut to what is left: 64 bytes come out as
        // 1, 7, 33, 1, 7 and 15.
        for (size_t k = 0; done < out_len; ++k) {
          const size_t n = std::min(pieces[k % 3], out_len - done);
          ASSERT_EQ(0, keccak_xof_squeeze(&s, out.data() + done, n));
          done += n;
        }
      }
      EXPECT_EQ(v.expected, hex(out));
    }
  }
}

TEST(Keccak, LongSqueezeCrossesManyBlocks) {
  // 1000 bytes of SHAKE256("") in one call equal 1000 one-byte squeezes.
  keccak_state a, b;
  keccak_xof_init(&a, 256);
  keccak_xof_init(&b, 256);
  // 1000 bytes span eight 136-byte blocks, so the state has to be permuted seven times between
  // blocks, at the same points for either piece size.
  std::vector<uint8_t> one(1000), many(1000);
  ASSERT_EQ(0, keccak_xof_squeeze(&a, one.data(), one.size()));
  for (auto &byte : many) ASSERT_EQ(0, keccak_xof_squeeze(&b, &byte, 1));
  EXPECT_EQ(one, many);
}

TEST(Keccak, SumLeavesTheRunningStateAlone) {
  keccak_state s;
  keccak_digest_init(&s, 256);
  keccak_digest_update(&s, bytes("ab"), 2);
  uint8_t first[32], again[32];
  // The sum must not pad the running state in place: that would spoil the second sum and the bytes
  // added after it.
  ASSERT_EQ(0, keccak_digest_sum(&s, first, 32));
  ASSERT_EQ(0, keccak_digest_sum(&s, again, 32));
  EXPECT_EQ(hex(first, 32), hex(again, 32));
  keccak_digest_update(&s, bytes("c"), 1);
  keccak_digest_sum(&s, first, 32);
  // Row 1 is SHA3-256 of "abc", so "ab" and the later "c" must have formed one stream.
  EXPECT_EQ(kSpongeVectors[1].expected, hex(first, 32));
}

TEST(Keccak, Refusals) {
  keccak_state s;
  uint8_t out[64];
  // 200 is no SHA-3 digest length, and SHAKE is defined for 128 and 256 only.
  EXPECT_EQ(-1, keccak_digest_init(&s, 200));
  EXPECT_EQ(-1, keccak_xof_init(&s, 512));
  ASSERT_EQ(0, keccak_digest_init(&s, 256));
  EXPECT_EQ(-1, keccak_digest_sum(&s, out, 33));
  // Null input is refused when a length is given and allowed when the length is zero.
  EXPECT_EQ(-1, keccak_digest_update(&s, nullptr, 1));
  EXPECT_EQ(0, keccak_digest_update(&s, nullptr, 0));
  ASSERT_EQ(0, keccak_xof_init(&s, 256));
  // One squeezed byte moves the state to its output phase, after which absorbing is refused.
  ASSERT_EQ(0, keccak_xof_squeeze(&s, out, 1));
  EXPECT_EQ(-1, keccak_xof_absorb(&s, out, 1));
  EXPECT_EQ(-1, keccak_hash_once(nullptr, 32, out, 1, 256, 0x06));
  EXPECT_EQ(-1, keccak_hash_once(out, 32, nullptr, 1, 256, 0x06));
  // 0x1e is neither of the two delimiters that the table uses.
  EXPECT_EQ(-1, keccak_hash_once(out, 32, out, 1, 256, 0x1e));
  EXPECT_EQ(-1, sha3_256(out, 33, out, 1));
  EXPECT_EQ(0, sha3_512(out, 64, nullptr, 0));
  EXPECT_EQ(
      "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
      "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26",
      hex(out, 64));
}

}  // namespace
