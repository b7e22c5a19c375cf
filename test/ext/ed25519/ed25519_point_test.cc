// Our edwards25519 points checked against RFC 8032 and against libsodium.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "ext/ed25519/ed25519_ops.h"
#include "ext/ed25519/ed25519_point.h"
#include "ext/ed25519/rfc8032_vectors.h"
#include "lib/crypt_ops/crypt_test_util.h"

namespace {

using test_ed25519::kRfc8032Vectors;
using crypt_test::unhex;

// sodium_init() gives 0 on the first call, 1 when the library is already set up and -1 on failure,
// so every value from 0 up is fine. The ASSERT in SetUp keeps a test body from running after a
// failure.
class PointTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

// A random scalar below 2^255, the range of the fixed-base multiplication.
void random_scalar(uint8_t s[32]) {
  randombytes_buf(s, 32);
  // Bit 255 is the top bit of byte 31, so masking with 127 turns 0xff into 0x7f and leaves the
  // other 255 bits random.
  s[31] &= 127;
}

TEST_F(PointTest, BaseMultiplicationMatchesLibsodium) {
  for (int i = 0; i < 64; ++i) {
    uint8_t a[32], ours[32], theirs[32];
    random_scalar(a);
    if (i == 0) memset(a, 0xff, 31);  // top digits carry all the way up
    // Both sides get the same unreduced scalar. libsodium's noclamp variant is needed because the
    // clamping one would change bits of a first and give another point.
    edx_scalarmult_base(ours, a);
    ASSERT_EQ(0, crypto_scalarmult_ed25519_base_noclamp(theirs, a));
    ASSERT_EQ(0, memcmp(ours, theirs, 32)) << "row " << i;
  }
  // Zero is tested apart from the loop because libsodium reports an error when the product is the
  // identity. The expected value is therefore the constant encoding, not a libsodium result.
  const uint8_t zero[32] = {};
  uint8_t out[32];
  edx_scalarmult_base(out, zero);
  EXPECT_EQ(0, memcmp(out, kEdxIdentity, 32));
}

// Full 256-bit scalars exercise the longest signed-window forms; the
// expected value uses their reductions, which act the same on these points.
TEST_F(PointTest, DoubleMultiplicationMatchesLibsodium) {
  for (int i = 0; i < 64; ++i) {
    uint8_t A[32], a[32], b[32];
    crypto_core_ed25519_random(A);
    randombytes_buf(a, 32);
    randombytes_buf(b, 32);
    // Row 0 uses a = 2^256 - 1, the largest value that 32 bytes hold, and row 1 uses b = 0, which
    // leaves only the a * A term.
    if (i == 0) memset(a, 0xff, 32);
    if (i == 1) memset(b, 0, 32);
    // The reduction reads 64 bytes. The upper half of wide stays zero through both copies, so each
    // scalar is taken as a plain 256-bit number.
    uint8_t wide[64] = {}, ar[32], br[32];
    memcpy(wide, a, 32);
    // A comes from the subgroup of prime order l, and so does the base point. Adding a multiple of
    // l to a scalar then changes nothing, and a and its reduction ar give the same point.
    crypto_core_ed25519_scalar_reduce(ar, wide);
    memcpy(wide, b, 32);
    crypto_core_ed25519_scalar_reduce(br, wide);
    uint8_t aA[32], bB[32], theirs[32];
    ASSERT_EQ(0, crypto_scalarmult_ed25519_noclamp(aA, ar, A));
    // With b = 0 libsodium's base multiplication would return -1, so the expected sum in this row
    // is a * A alone.
    if (i == 1) {
      memcpy(theirs, aA, 32);
    } else {
      ASSERT_EQ(0, crypto_scalarmult_ed25519_base_noclamp(bB, br));
      ASSERT_EQ(0, crypto_core_ed25519_add(theirs, aA, bB));
    }
    edx_point_t p, r;
    ASSERT_EQ(0, edx_point_decode(&p, A));
    // This gets the raw scalars a and b, not ar and br, so the full 256-bit range really reaches
    // the code under test. The result r is a * A + b * B.
    edx_double_scalarmult_vartime(&r, a, &p, b);
    uint8_t ours[32];
    edx_point_encode(ours, &r);
    ASSERT_EQ(0, memcmp(ours, theirs, 32)) << "row " << i;
  }
}

// Encodings on which the lenient and the strict rules differ.
TEST_F(PointTest, DecodingRules) {
  struct row {
    const char *name;
    const char *hex;
    bool lenient, strict;
  };
  // Encodings are little-endian: the low 255 bits hold y and the top bit of the last byte holds
  // the sign of x. A final 80 thus sets only the sign, and p = 2^255 - 19 is written as ed, thirty
  // times ff, then 7f.
  const row rows[] = {
      {"identity", "01", true, true},
      {"y = p, not canonical",
       "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true,
       false},
      {"y = p + 1, the identity again",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true,
       false},
      {"x = 0 with the sign bit",
       "0100000000000000000000000000000000000000000000000000000000000080", true,
       false},
      {"y = 2, no x exists", "02", false, false},
      {"y = 7 with the sign bit, no x exists",
       "0700000000000000000000000000000000000000000000000000000000000080",
       false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> enc = unhex(r.hex);
    // Short entries are filled up with zero bytes at the high end, so "02" becomes the 32-byte
    // encoding of y = 2.
    enc.resize(32, 0);
    edx_point_t p;
    // Both decoders return 0 or -1. Every row that the strict one accepts is also accepted by the
    // lenient one.
    EXPECT_EQ(r.lenient ? 0 : -1, edx_point_decode(&p, enc.data()));
    EXPECT_EQ(r.strict ? 0 : -1, edx_point_decode_strict(&p, enc.data()));
  }
}

TEST_F(PointTest, EncodingRoundTripsValidPoints) {
  for (int i = 0; i < 32; ++i) {
    uint8_t A[32], again[32];
    crypto_core_ed25519_random(A);
    edx_point_t p;
    // The strict decoder must accept these points, since libsodium writes canonical encodings.
    // That is also why the bytes can be compared afterwards: a point has just one canonical form.
    ASSERT_EQ(0, edx_point_decode_strict(&p, A));
    edx_point_encode(again, &p);
    ASSERT_EQ(0, memcmp(A, again, 32));
  }
}

TEST_F(PointTest, Rfc8032SignaturesSatisfyTheEquation) {
  for (const auto &v : kRfc8032Vectors) {
    SCOPED_TRACE(v.name);
    const auto A = unhex(v.pubkey), M = unhex(v.message),
               sig = unhex(v.signature);
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    // A signature is R in its first 32 bytes and S in the last 32. Only R goes into the hash,
    // followed by the public key and the message, and this order has to stay as it is or k comes
    // out different.
    crypto_hash_sha512_update(&st, sig.data(), 32);
    crypto_hash_sha512_update(&st, A.data(), 32);
    crypto_hash_sha512_update(&st, M.data(), M.size());
    uint8_t h[64], k[32];
    crypto_hash_sha512_final(&st, h);
    // The 64-byte digest is reduced modulo l to get the 32-byte k that the equation takes.
    crypto_core_ed25519_scalar_reduce(k, h);
    EXPECT_EQ(0, edx_check_equation(sig.data(), sig.data() + 32, k, A.data()));
    auto bad = sig;
    // The flipped bit lies in R, while k is still the one made from the good R. The rejection thus
    // comes from the equation itself and not from a changed hash.
    bad[3] ^= 1;
    EXPECT_EQ(-1, edx_check_equation(bad.data(), bad.data() + 32, k, A.data()));
    uint8_t seed_pk[32], seed_sk[64];
    // Deriving the key from the seed ties the seed column of the table to its pubkey column. The
    // temporary from unhex lives until the end of this statement, long enough for the call.
    crypto_sign_seed_keypair(seed_pk, seed_sk, unhex(v.seed).data());
    EXPECT_EQ(0, memcmp(seed_pk, A.data(), 32));
  }
}

TEST_F(PointTest, GroupOrderTestSeparatesTorsion) {
  uint8_t A[32], out[32];
  crypto_core_ed25519_random(A);
  // A has order l, so l * A is the identity.
  ASSERT_EQ(0, edx_mul_by_group_order(out, A));
  EXPECT_EQ(0, memcmp(out, kEdxIdentity, 32));
  // (0, -1) has order 2; l is odd, so l * (0, -1) = (0, -1).
  std::vector<uint8_t> minus_one = unhex(
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  ASSERT_EQ(0, edx_mul_by_group_order(out, minus_one.data()));
  EXPECT_EQ(0, memcmp(out, minus_one.data(), 32));
  // This is y = 2 again, for which no x exists, so decoding has to fail before any multiplication.
  const uint8_t not_a_point[32] = {2};
  EXPECT_EQ(-1, edx_mul_by_group_order(out, not_a_point));
}

TEST_F(PointTest, MontgomeryConversionInvertsLibsodiumsMap) {
  for (int i = 0; i < 32; ++i) {
    uint8_t pk[32], sk[64], u[32], back[32];
    crypto_sign_keypair(pk, sk);
    ASSERT_EQ(0, crypto_sign_ed25519_pk_to_curve25519(u, pk));
    // The map to u drops the sign of x, so it is passed separately from the top bit of pk. A key
    // ending in 0x80 or more gives sign 1, and y is recovered as (u - 1) / (u + 1).
    edx_edwards_from_montgomery(back, u, pk[31] >> 7);
    ASSERT_EQ(0, memcmp(back, pk, 32)) << "row " << i;
  }
  // u = -1 has no image; the inverse of 0 counts as 0, so y = 0.
  std::vector<uint8_t> minus_one = unhex(
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  uint8_t y[32];
  const uint8_t zero[32] = {};
  edx_edwards_from_montgomery(y, minus_one.data(), 0);
  EXPECT_EQ(0, memcmp(y, zero, 32));
}

TEST_F(PointTest, BlindingMatchesSecretSideMultiplication) {
  uint8_t a[32], A[32], param[32], h[32], expect[32], out[32];
  random_scalar(a);
  edx_scalarmult_base(A, a);
  randombytes_buf(param, 32);
  memcpy(h, param, 32);
  // The copy h is clamped here while param is passed on untouched, so edx_blind_public_key has to
  // clamp by itself to match. For example, a first byte 0xff becomes 0xf8 and a last byte 0xff
  // becomes 0x7f.
  h[0] &= 248;
  h[31] = uint8_t((h[31] & 63) | 64);
  uint8_t wide[64] = {}, ha[32];
  // h * a * B computed on the secret side.
  uint8_t hr[32], ar[32];
  memcpy(wide, h, 32);
  crypto_core_ed25519_scalar_reduce(hr, wide);
  memcpy(wide, a, 32);
  crypto_core_ed25519_scalar_reduce(ar, wide);
  // The product is taken modulo l, which is harmless because A is a multiple of the base point. It
  // also puts ha below 2^255, as the fixed-base multiplication needs.
  crypto_core_ed25519_scalar_mul(ha, hr, ar);
  edx_scalarmult_base(expect, ha);
  ASSERT_EQ(0, edx_blind_public_key(out, A, param));
  EXPECT_EQ(0, memcmp(out, expect, 32));
}

}  // namespace
