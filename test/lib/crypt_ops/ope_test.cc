// Order-preserving encryption against a direct sum of the keystream.
#include <gtest/gtest.h>

#include <vector>

#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_ope.h"

namespace {

class OpeTest : public ::testing::Test {
 protected:
  // Runs once for the suite: the key and the sums are shared by its tests, which only read them.
  static void SetUpTestSuite() {
    for (int i = 0; i < 32; ++i) key_[i] = uint8_t(i * 7 + 1);
    // prefix_[x] = sum of (v_j + 1) for j < x, straight from the keystream.
    std::vector<uint8_t> ks(2 * size_t(OPE_INPUT_MAX), 0);
    crypto_cipher_t *c =
        crypto_cipher_new_with_bits(reinterpret_cast<const char *>(key_), 256);
    // Encrypting zeros leaves the bare keystream, two bytes for each j.
    crypto_cipher_crypt_inplace(c, reinterpret_cast<char *>(ks.data()),
                                ks.size());
    crypto_cipher_free(c);
    prefix_.assign(OPE_INPUT_MAX + 1, 0);
    // v_j is a little-endian 16-bit number, so a step lies between 1 and 65536. Bytes 05 01 give 5
    // + 256 = 261 and a step of 262. The added 1 keeps the sums strictly increasing even where v_j
    // is 0.
    for (int j = 0; j < OPE_INPUT_MAX; ++j)
      prefix_[j + 1] = prefix_[j] + (ks[2 * j] | ks[2 * j + 1] << 8) + 1;
  }

  static uint8_t key_[32];
  static std::vector<uint64_t> prefix_;
};

uint8_t OpeTest::key_[32];
std::vector<uint64_t> OpeTest::prefix_;

TEST_F(OpeTest, MatchesTheKeystreamSums) {
  crypto_ope_t *ope = crypto_ope_new(key_);
  for (int x : {1, 2, 255, 256, 257, 1023, 1024, 1025, 2047, 2048, 77777,
                261120, 261121, 262143, 262144}) {
    SCOPED_TRACE(x);
    EXPECT_EQ(prefix_[x], crypto_ope_encrypt(ope, x));
  }
  EXPECT_GE(crypto_ope_encrypt(ope, 1), 1u);
  EXPECT_LE(crypto_ope_encrypt(ope, 1), 65536u);
  // 262144 steps of at most 65536 add up to at most 2^34.
  EXPECT_LE(crypto_ope_encrypt(ope, OPE_INPUT_MAX), uint64_t(1) << 34);
  crypto_ope_free(ope);
  EXPECT_EQ(nullptr, ope);
  crypto_ope_free(ope);  // null is accepted
}

TEST_F(OpeTest, StrictlyIncreasingAcrossSampleBoundaries) {
  crypto_ope_t *ope = crypto_ope_new(key_);
  uint64_t prev = crypto_ope_encrypt(ope, 1);
  // Neighbouring inputs differ by one step, hence the bounds 1 to 65536 on the difference. The
  // range passes 1024, 2048 and 3072.
  for (int x = 2; x <= 3100; ++x) {
    const uint64_t c = crypto_ope_encrypt(ope, x);
    ASSERT_GT(c, prev) << x;
    ASSERT_LE(c - prev, 65536u) << x;
    prev = c;
  }
  crypto_ope_free(ope);
}

TEST_F(OpeTest, OutOfRangeAndDeterminism) {
  crypto_ope_t *a = crypto_ope_new(key_);
  crypto_ope_t *b = crypto_ope_new(key_);
  // Valid inputs run from 1 to OPE_INPUT_MAX; zero, negative and larger values give the error
  // value.
  for (int x : {0, -1, -262144, OPE_INPUT_MAX + 1, 0x7fffffff})
    EXPECT_EQ(CRYPTO_OPE_ERROR, crypto_ope_encrypt(a, x)) << x;
  // Equal keys must give equal results in separate objects.
  for (int x : {1, 1000, 200000})
    EXPECT_EQ(crypto_ope_encrypt(a, x), crypto_ope_encrypt(b, x));
  uint8_t other_key[32] = {0};
  crypto_ope_t *c = crypto_ope_new(other_key);
  EXPECT_NE(crypto_ope_encrypt(a, 200000), crypto_ope_encrypt(c, 200000));
  crypto_ope_free(a);
  crypto_ope_free(b);
  crypto_ope_free(c);
}

}  // namespace
