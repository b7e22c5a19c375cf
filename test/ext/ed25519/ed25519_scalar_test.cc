// Scalars modulo l, checked against libsodium on random inputs.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "ext/ed25519/ed25519_scalar.h"

namespace {

class ScalarTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

// libsodium's reduction of a zero-extended 256-bit value.
void sodium_reduce32(uint8_t out[32], const uint8_t in[32]) {
  uint8_t wide[64] = {};
  memcpy(wide, in, 32);
  crypto_core_ed25519_scalar_reduce(out, wide);
}

TEST_F(ScalarTest, Reduce64MatchesLibsodium) {
  for (int i = 0; i < 200; ++i) {
    uint8_t in[64], ours[32], theirs[32];
    randombytes_buf(in, sizeof in);
    // The first two rows pin the ends of the input range, 2^512 - 1 and 0, which random bytes
    // would practically never hit.
    if (i == 0) memset(in, 0xff, sizeof in);
    if (i == 1) memset(in, 0, sizeof in);
    edx_sc_reduce64(ours, in);
    crypto_core_ed25519_scalar_reduce(theirs, in);
    ASSERT_EQ(0, memcmp(ours, theirs, 32)) << "row " << i;
  }
}

// The function under test computes a * b + c modulo l in one step from raw 256-bit values.
// libsodium gets there by reducing each input first and then multiplying and adding, which leaves
// the same residue.
TEST_F(ScalarTest, MulAddMatchesLibsodiumOnUnreducedInputs) {
  for (int i = 0; i < 200; ++i) {
    uint8_t a[32], b[32], c[32], ours[32];
    randombytes_buf(a, 32);
    randombytes_buf(b, 32);
    randombytes_buf(c, 32);
    // With all three at 2^256 - 1 the sum a * b + c is (2^256 - 1) * 2^256, the largest possible,
    // and it still fits in 512 bits.
    if (i == 0) {
      memset(a, 0xff, 32);
      memset(b, 0xff, 32);
      memset(c, 0xff, 32);
    }
    edx_sc_muladd(ours, a, b, c);
    uint8_t ar[32], br[32], cr[32], prod[32], theirs[32];
    sodium_reduce32(ar, a);
    sodium_reduce32(br, b);
    sodium_reduce32(cr, c);
    crypto_core_ed25519_scalar_mul(prod, ar, br);
    crypto_core_ed25519_scalar_add(theirs, prod, cr);
    ASSERT_EQ(0, memcmp(ours, theirs, 32)) << "row " << i;
  }
}

TEST_F(ScalarTest, GroupOrderReducesToZero) {
  // l itself, and l - 1 + 1 through muladd.
  const uint8_t l[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                         0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                         0,    0,    0,    0,    0,    0,    0,    0,
                         0,    0,    0,    0,    0,    0,    0,    0x10};
  uint8_t wide[64] = {}, out[32], zero[32] = {};
  memcpy(wide, l, 32);
  edx_sc_reduce64(out, wide);
  EXPECT_EQ(0, memcmp(out, zero, 32));
  uint8_t lm1[32], one[32] = {1};
  memcpy(lm1, l, 32);
  // The lowest byte goes from 0xed to 0xec without a borrow, so changing one byte is enough to get
  // l - 1. Then (l - 1) * 1 + 1 = l, which must come out as 0 and not as l.
  lm1[0] -= 1;
  edx_sc_muladd(out, lm1, one, one);
  EXPECT_EQ(0, memcmp(out, zero, 32));
}

}  // namespace
