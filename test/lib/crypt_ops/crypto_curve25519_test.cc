// X25519: RFC 7748 vectors with both base-point paths, small-order peers,
// clamping, and the "c25519v1" key files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/crypt_ops/crypt_test_util.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/malloc/malloc.h"
#include "support/temp_dir.h"

namespace {

using crypt_test::hex;
using crypt_test::unhex;

// h must hold at least 64 digits, because 32 bytes are copied without a length check. The bytes
// are stored as given, without clamping.
curve25519_secret_key_t secret_from_hex(const char *h) {
  curve25519_secret_key_t k;
  memcpy(k.secret_key, unhex(h).data(), 32);
  return k;
}

curve25519_public_key_t public_from_hex(const char *h) {
  curve25519_public_key_t k;
  memcpy(k.public_key, unhex(h).data(), 32);
  return k;
}

// Returns the shared secret as 64 lowercase digits, so a mismatch prints readably.
std::string handshake_hex(const curve25519_secret_key_t &s,
                          const curve25519_public_key_t &p) {
  uint8_t out[32];
  curve25519_handshake(out, &s, &p);
  return hex(out, 32);
}

TEST(Curve25519, Rfc7748Section5_2) {
  struct row {
    const char *name, *scalar, *u, *out;
  };
  // The first scalar begins with a5, whose low three bits are not clear. The expected output
  // therefore comes out only if the handshake clamps the scalar itself.
  const row rows[] = {
      {"first",
       "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"second, u with bit 255 set",
       "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.out, handshake_hex(secret_from_hex(r.scalar),
                                   public_from_hex(r.u)));
  }
}

TEST(Curve25519, Rfc7748IteratedThousandTimes) {
  // Scalar and point both start as 9, the X25519 base point, in little-endian order.
  uint8_t k[32] = {9}, u[32] = {9}, next[32];
  for (int i = 1; i <= 1000; ++i) {
    curve25519_secret_key_t s;
    curve25519_public_key_t p;
    memcpy(s.secret_key, k, 32);
    memcpy(p.public_key, u, 32);
    curve25519_handshake(next, &s, &p);
    // The old scalar becomes the next point and the result the next scalar. u must be copied
    // before k is overwritten, or the old scalar is lost.
    memcpy(u, k, 32);
    memcpy(k, next, 32);
    // Checking the first round as well separates a wrong multiplication from an error that only
    // builds up over many rounds.
    if (i == 1) {
      EXPECT_EQ(
          "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079",
          hex(k, 32));
    }
  }
  EXPECT_EQ("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51",
            hex(k, 32));
}

// Runs its tests once for each way of multiplying the base point. The choice is global, so
// TearDown calls curve25519_init again instead of leaving the forced path in place for later
// tests.
class Curve25519PathTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { curve25519_set_impl_params(GetParam()); }
  void TearDown() override { curve25519_init(); }
};

INSTANTIATE_TEST_SUITE_P(BothPaths, Curve25519PathTest,
                         ::testing::Values(1, 0), [](const auto &info) {
                           return info.param ? "fixed_base" : "ladder";
                         });

TEST_P(Curve25519PathTest, Rfc7748Section6_1) {
  const auto alice = secret_from_hex(
      "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = secret_from_hex(
      "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  curve25519_public_key_t alice_pub, bob_pub;
  ASSERT_EQ(0, curve25519_public_key_generate(&alice_pub, &alice));
  ASSERT_EQ(0, curve25519_public_key_generate(&bob_pub, &bob));
  EXPECT_EQ("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
            hex(alice_pub.public_key, 32));
  EXPECT_EQ("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
            hex(bob_pub.public_key, 32));
  const char *shared =
      "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own secret with the other's public key, and both must reach the
  // published value.
  EXPECT_EQ(shared, handshake_hex(alice, bob_pub));
  EXPECT_EQ(shared, handshake_hex(bob, alice_pub));
}

TEST_P(Curve25519PathTest, GeneratedPairsAgree) {
  curve25519_keypair_t a, b;
  // The two pairs cover both values of the generator's second argument.
  ASSERT_EQ(0, curve25519_keypair_generate(&a, 0));
  ASSERT_EQ(0, curve25519_keypair_generate(&b, 1));
  EXPECT_EQ(handshake_hex(a.seckey, b.pubkey),
            handshake_hex(b.seckey, a.pubkey));
  // The other path computes the same public key.
  curve25519_public_key_t again;
  // Switches the global path in the middle of the test, from 1 to 0 or back; TearDown undoes it.
  curve25519_set_impl_params(!GetParam());
  ASSERT_EQ(0, curve25519_public_key_generate(&again, &a.seckey));
  EXPECT_EQ(0, memcmp(again.public_key, a.pubkey.public_key, 32));
}

TEST(Curve25519, PeerKeyBit255IsIgnored) {
  curve25519_keypair_t a, b;
  curve25519_keypair_generate(&a, 0);
  curve25519_keypair_generate(&b, 0);
  curve25519_public_key_t high = b.pubkey;
  // Keys are little-endian, so bit 255 is the top bit of the last byte. A computed public key is
  // below 2^255 and has it clear, so this really changes the bytes.
  high.public_key[31] |= 0x80;
  EXPECT_EQ(handshake_hex(a.seckey, b.pubkey), handshake_hex(a.seckey, high));
}

TEST(Curve25519, SmallOrderPeersGiveAllZeroSecrets) {
  curve25519_keypair_t a;
  curve25519_keypair_generate(&a, 0);
  const std::string zero(64, '0');
  // In little-endian order these are 0, 1, p - 1 and p, where p is 2^255 - 19; the last one is 0
  // in unreduced form. A clamped scalar is a multiple of 8, which cancels points of such small
  // order, so the result is zero for any secret.
  const char *small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char *u : small_order) {
    SCOPED_TRACE(u);
    EXPECT_EQ(zero, handshake_hex(a.seckey, public_from_hex(u)));
  }
}

TEST(Curve25519, GeneratedSecretsAreClamped) {
  // Clamping fixes five bits, so an unclamped random key would pass one round in 32 by chance.
  // Repeating makes that unlikely to go unnoticed, and i & 1 alternates the generator's second
  // argument.
  for (int i = 0; i < 32; ++i) {
    curve25519_secret_key_t k;
    ASSERT_EQ(0, curve25519_secret_key_generate(&k, i & 1));
    // The low three bits are clear, bit 255 is clear and bit 254 is set.
    EXPECT_EQ(0, k.secret_key[0] & 7);
    EXPECT_EQ(0, k.secret_key[31] & 0x80);
    EXPECT_EQ(0x40, k.secret_key[31] & 0x40);
  }
}

TEST(Curve25519, PublicKeyIsOkUnlessAllZero) {
  curve25519_public_key_t k{};
  EXPECT_EQ(0, curve25519_public_key_is_ok(&k));
  // Setting only the last byte shows that the zero check covers the key to its end.
  k.public_key[31] = 1;
  EXPECT_EQ(1, curve25519_public_key_is_ok(&k));
}

// Each test gets a new key pair and its own temporary directory. A failed generation in SetUp is
// fatal, so the test body does not run with an unset pair.
class Curve25519FileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, curve25519_keypair_generate(&kp_, 0)); }
  temp_dir dir_;
  curve25519_keypair_t kp_;
};

TEST_F(Curve25519FileTest, WriteThenReadGivesThePairAndTag) {
  const std::string f = dir_.sub("onion_key");
  ASSERT_EQ(0, curve25519_keypair_write_to_file(&kp_, f.c_str(), "onion"));
  curve25519_keypair_t back;
  // On success the reader allocates the tag and the caller frees it; in the failing cases below it
  // stays null.
  char *tag = nullptr;
  ASSERT_EQ(0, curve25519_keypair_read_from_file(&back, &tag, f.c_str()));
  EXPECT_STREQ("onion", tag);
  // Compares the whole struct, secret and public halves together.
  EXPECT_EQ(0, memcmp(&back, &kp_, sizeof back));
  vek_free(tag);
}

TEST_F(Curve25519FileTest, ForeignPublicKeyIsRejected) {
  const std::string f = dir_.sub("onion_key");
  ASSERT_EQ(0, curve25519_keypair_write_to_file(&kp_, f.c_str(), "onion"));
  std::string bytes = slurp(f);
  // A 32-byte header, then the 32-byte secret key and the 32-byte public key.
  ASSERT_EQ(96u, bytes.size());
  // Flips one bit in the last byte of the public key. The file keeps its size and header, so only
  // a comparison with the key derived from the secret can reject it.
  bytes[95] = char(bytes[95] ^ 1);
  dir_.put("onion_key", bytes);
  curve25519_keypair_t back;
  // The nonzero fill makes the later zero check meaningful: the failed read itself must have
  // cleared the pair.
  memset(&back, 0x55, sizeof back);
  char *tag = nullptr;
  EXPECT_EQ(-1, curve25519_keypair_read_from_file(&back, &tag, f.c_str()));
  EXPECT_EQ(nullptr, tag);
  const curve25519_keypair_t zero{};
  EXPECT_EQ(0, memcmp(&back, &zero, sizeof back));
}

TEST_F(Curve25519FileTest, ShortBodyAndMissingFileAreRejected) {
  const std::string f = dir_.sub("short");
  // The header text is 21 characters and 11 NULs pad it to 32. The body has 63 bytes, one short of
  // the 64 that two keys need.
  dir_.put("short", std::string("== c25519v1: onion ==") +
                        std::string(11, '\0') + std::string(63, 'x'));
  curve25519_keypair_t back;
  char *tag = nullptr;
  EXPECT_EQ(-1, curve25519_keypair_read_from_file(&back, &tag, f.c_str()));
  EXPECT_EQ(nullptr, tag);
  // Cleared first, so that ENOENT can only come from the read of the missing file.
  errno = 0;
  EXPECT_EQ(-1, curve25519_keypair_read_from_file(
                    &back, &tag, dir_.sub("missing").c_str()));
  EXPECT_EQ(ENOENT, errno);
}

}  // namespace
