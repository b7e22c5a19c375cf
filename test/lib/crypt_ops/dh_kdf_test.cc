// Diffie-Hellman in both groups, the peer-value rules, KDF-TAP and the
// RFC 5869 HKDF-SHA256 vectors.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/crypt_ops/crypt_test_util.h"
#include "lib/crypt_ops/crypto_dh.h"
#include "lib/crypt_ops/crypto_hkdf.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "support/log_capture.h"

namespace {

using crypt_test::hex;
using crypt_test::unhex;

// ---------------------------------------------------------------- HKDF

struct hkdf_row {
  const char *name;
  const char *ikm, *salt, *info;
  // Output length in bytes, so okm has twice as many hex digits: 42 bytes are 84 digits.
  // HKDF-SHA256 expands in 32-byte blocks, so 42 takes two blocks and 82 takes three, the last one
  // cut short each time.
  size_t len;
  const char *okm;
};

// RFC 5869, appendix A, test cases 1 to 3 (SHA-256).
const hkdf_row kHkdfRows[] = {
    {"case1_basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
     "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
     "34007208d5b887185865"},
    {"case2_long_inputs",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
     "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
     "404142434445464748494a4b4c4d4e4f",
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
     "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
     "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
     "d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
     "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     82,
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
     "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
     "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
    {"case3_empty_salt_and_info",
     "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
     "9d201395faa4b61a96c8"},
};

TEST(Hkdf, Rfc5869Vectors) {
  for (const hkdf_row &row : kHkdfRows) {
    SCOPED_TRACE(row.name);
    const auto ikm = unhex(row.ikm), salt = unhex(row.salt),
               info = unhex(row.info);
    std::vector<uint8_t> out(row.len);
    ASSERT_EQ(0, crypto_expand_key_material_rfc5869_sha256(
                     ikm.data(), ikm.size(), salt.data(), salt.size(),
                     info.data(), info.size(), out.data(), out.size()));
    EXPECT_EQ(row.okm, hex(out));
  }
}

// ---------------------------------------------------------------- KDF-TAP

// SHA-1 of KEY followed by the counter byte I, computed here directly.
std::string tap_block(const std::string &key, int i) {
  // The counter is one raw byte, not a digit. Where char is signed, values above 127 turn negative
  // but keep their bit pattern, so i = 255 still appends 0xff.
  std::string in = key + char(i);
  uint8_t d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t *>(in.data()), in.size(), d);
  return std::string(reinterpret_cast<char *>(d), sizeof(d));
}

TEST(KdfTap, CounterBlocksInOrder) {
  const std::string key = "a shared secret of some length";
  const auto *k = reinterpret_cast<const uint8_t *>(key.data());

  // A request for zero bytes has to succeed and write nothing; this byte at the output address
  // would show a stray write.
  uint8_t canary = 0x5a;
  EXPECT_EQ(0, crypto_expand_key_material_TAP(k, key.size(), &canary, 0));
  EXPECT_EQ(0x5a, canary);

  // 21 bytes: all of counter 0, then the first byte of counter 1.
  std::string out21(21, '\0');
  ASSERT_EQ(0, crypto_expand_key_material_TAP(
                   k, key.size(), reinterpret_cast<uint8_t *>(out21.data()),
                   out21.size()));
  // 20 bytes from counter 0 plus 1 from counter 1: this catches both a wrong counter order and a
  // last block that is not cut to the requested length.
  EXPECT_EQ(tap_block(key, 0) + tap_block(key, 1).substr(0, 1), out21);

  // The largest output runs through counters 0..255.
  std::string full(KDF_TAP_MAX_OUT_LEN, '\0');
  ASSERT_EQ(0, crypto_expand_key_material_TAP(
                   k, key.size(), reinterpret_cast<uint8_t *>(full.data()),
                   full.size()));
  // 256 blocks of 20 bytes make 5120 bytes. The comparison covers the length too, so
  // KDF_TAP_MAX_OUT_LEN has to equal that product; a one-byte counter has no further value to
  // give.
  std::string expected;
  for (int i = 0; i < 256; ++i)
    expected += tap_block(key, i);
  EXPECT_EQ(expected, full);
}

// ---------------------------------------------------------------- DH

class DhTest : public ::testing::Test {
 protected:
  // Logging has to be up before crypto_early_init(). A fatal failure in SetUp() makes gtest skip
  // the test body, so no DH call runs on a library that did not start.
  void SetUp() override {
    init_logging(1);  // set-up logs the library version
    ASSERT_EQ(0, crypto_early_init());
  }
};

// BN_bn2hex() returns a string allocated by OpenSSL, hence the copy and OPENSSL_free(). Its digits
// are upper case, so a prime constant compared with the result must be written in upper case too.
std::string bn_hex(const BIGNUM *bn) {
  char *s = BN_bn2hex(bn);
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

TEST_F(DhTest, GroupsAreTheStandardOnes) {
  BIGNUM *oakley = BN_get_rfc2409_prime_1024(nullptr);
  EXPECT_EQ(bn_hex(oakley), OAKLEY_PRIME_2);
  BN_free(oakley);
  DH *ffdhe = DH_new_by_nid(NID_ffdhe2048);
  ASSERT_NE(nullptr, ffdhe);
  EXPECT_EQ(bn_hex(DH_get0_p(ffdhe)), TLS_DH_PRIME);
  DH_free(ffdhe);

  DH *tls = crypto_dh_new_openssl_tls();
  ASSERT_NE(nullptr, tls);
  EXPECT_EQ(bn_hex(DH_get0_p(tls)), TLS_DH_PRIME);
  EXPECT_TRUE(BN_is_word(DH_get0_g(tls), DH_GENERATOR));
  EXPECT_EQ(320, DH_get_length(tls));
  DH_free(tls);
}

struct dh_group_row {
  const char *name;
  int type;
  int bytes;
};

const dh_group_row kGroups[] = {
    {"circuit_1024", DH_TYPE_CIRCUIT, 128},
    {"rend_1024", DH_TYPE_REND, 128},
    {"tls_2048", DH_TYPE_TLS, 256},
};

// Each side derives from its own key pair and the other's public value, and both must reach the
// same bytes. No generate call comes first, so crypto_dh_get_public() has to work on a fresh
// object.
TEST_F(DhTest, AgreementInEachGroup) {
  for (const dh_group_row &row : kGroups) {
    SCOPED_TRACE(row.name);
    crypto_dh_t *a = crypto_dh_new(row.type);
    crypto_dh_t *b = crypto_dh_new(row.type);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(row.bytes, crypto_dh_get_bytes(a));
    std::vector<char> pa(size_t(row.bytes)), pb(size_t(row.bytes));
    ASSERT_EQ(0, crypto_dh_get_public(a, pa.data(), pa.size()));
    ASSERT_EQ(0, crypto_dh_get_public(b, pb.data(), pb.size()));
    EXPECT_NE(pa, pb);

    // 60 bytes are three 20-byte KDF-TAP blocks, so the comparison reaches past the first block.
    // On success the return value is the number of bytes derived.
    char sa[60], sb[60];
    ASSERT_EQ(60, crypto_dh_compute_secret(LOG_WARN, a, pb.data(), pb.size(),
                                           sa, sizeof(sa)));
    ASSERT_EQ(60, crypto_dh_compute_secret(LOG_WARN, b, pa.data(), pa.size(),
                                           sb, sizeof(sb)));
    EXPECT_EQ(0, memcmp(sa, sb, sizeof(sa)));

    // A duplicate shares the key pair.
    crypto_dh_t *dup = crypto_dh_dup(a);
    std::vector<char> pdup(size_t(row.bytes));
    ASSERT_EQ(0, crypto_dh_get_public(dup, pdup.data(), pdup.size()));
    EXPECT_EQ(pa, pdup);
    crypto_dh_free(dup);

    crypto_dh_free(a);
    crypto_dh_free(b);
    EXPECT_EQ(nullptr, a);
  }
}

// Ties the two ways to a secret together: crypto_dh_handshake() yields the raw shared value, and
// expanding it with KDF-TAP must give the bytes that crypto_dh_compute_secret() derives for the
// same key and peer value.
TEST_F(DhTest, RawSecretIsKdfTapInput) {
  crypto_dh_t *a = crypto_dh_new(DH_TYPE_CIRCUIT);
  crypto_dh_t *b = crypto_dh_new(DH_TYPE_CIRCUIT);
  char pb[DH1024_KEY_LEN];
  ASSERT_EQ(0, crypto_dh_generate_public(a));
  ASSERT_EQ(0, crypto_dh_get_public(b, pb, sizeof(pb)));
  unsigned char raw[DH1024_KEY_LEN];
  const ssize_t n =
      crypto_dh_handshake(LOG_WARN, a, pb, sizeof(pb), raw, sizeof(raw));
  ASSERT_GT(n, 0);
  ASSERT_LE(n, ssize_t(sizeof(raw)));
  uint8_t expected[72];
  // Just the n bytes the handshake reported go into the KDF; hashing the whole buffer would take
  // in unrelated bytes whenever n is below 128. The 72 output bytes are three full blocks and 12
  // bytes of a fourth.
  ASSERT_EQ(0, crypto_expand_key_material_TAP(raw, size_t(n), expected,
                                              sizeof(expected)));
  char derived[72];
  ASSERT_EQ(72, crypto_dh_compute_secret(LOG_WARN, a, pb, sizeof(pb),
                                         derived, sizeof(derived)));
  EXPECT_EQ(0, memcmp(expected, derived, sizeof(derived)));
  crypto_dh_free(a);
  crypto_dh_free(b);
}

// P - DELTA (DELTA may be negative) as a 128-byte big-endian value.
std::vector<char> p_plus(long delta) {
  // Adds delta to the prime, so p_plus(-2) is p-2 and p_plus(0) is p itself. BN_hex2bn() allocates
  // the number because v starts as null, and the word functions take unsigned amounts, hence the
  // negation for a negative delta.
  BIGNUM *v = nullptr;
  BN_hex2bn(&v, OAKLEY_PRIME_2);
  if (delta < 0)
    BN_sub_word(v, static_cast<BN_ULONG>(-delta));
  else
    BN_add_word(v, static_cast<BN_ULONG>(delta));
  std::vector<char> out(DH1024_KEY_LEN);
  BN_bn2binpad(v, reinterpret_cast<unsigned char *>(out.data()),
               int(out.size()));
  BN_free(v);
  return out;
}

std::vector<char> small_value(unsigned char v) {
  std::vector<char> out(DH1024_KEY_LEN, 0);
  // Big-endian, so the last byte is the lowest: small_value(2) is 127 zero bytes and then 02.
  out.back() = char(v);
  return out;
}

TEST_F(DhTest, PeerValueLimits) {
  struct row {
    const char *name;
    std::vector<char> value;
    const char *rejection;  // null: accepted
  };
  // The accepted range is 2 to p-2, tested at both ends and just outside them. With 0, 1, p-1 or p
  // as the peer value, the shared result could only be 0, 1 or p-1, whatever the private exponent
  // is.
  const row rows[] = {
      {"zero", small_value(0), "DH key must be at least 2."},
      {"one", small_value(1), "DH key must be at least 2."},
      {"two", small_value(2), nullptr},
      {"p_minus_2", p_plus(-2), nullptr},
      {"p_minus_1", p_plus(-1), "DH key must be at most p-2."},
      {"p", p_plus(0), "DH key must be at most p-2."},
  };
  crypto_dh_t *dh = crypto_dh_new(DH_TYPE_CIRCUIT);
  ASSERT_EQ(0, crypto_dh_generate_public(dh));
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Made anew for each row, so a message from an earlier row cannot satisfy the checks of a
    // later one.
    log_capture logs;
    char secret[20];
    const ssize_t n = crypto_dh_compute_secret(
        LOG_INFO, dh, r.value.data(), r.value.size(), secret, sizeof(secret));
    if (r.rejection) {
      EXPECT_EQ(-1, n);
      EXPECT_TRUE(logs.has(LOG_INFO, r.rejection)) << logs.dump();
      EXPECT_TRUE(logs.has(LOG_INFO, "Rejecting insecure DH key ["))
          << logs.dump();
      EXPECT_TRUE(logs.has(LOG_INFO, "Rejected invalid g^x")) << logs.dump();
    } else {
      EXPECT_EQ(20, n) << logs.dump();
    }
  }
  crypto_dh_free(dh);
}

TEST_F(DhTest, PublicValueBufferSizes) {
  crypto_dh_t *dh = crypto_dh_new(DH_TYPE_CIRCUIT);
  char exact[DH1024_KEY_LEN];
  ASSERT_EQ(0, crypto_dh_get_public(dh, exact, sizeof(exact)));

  // A larger buffer gets leading zeros.
  char wide[DH1024_KEY_LEN + 8];
  // A non-zero fill, so the zeros found below must have been written by the call.
  memset(wide, 0x77, sizeof(wide));
  ASSERT_EQ(0, crypto_dh_get_public(dh, wide, sizeof(wide)));
  EXPECT_TRUE(std::all_of(wide, wide + 8, [](char c) { return c == 0; }));
  // EXACT may itself begin with zero bytes; the value is right-aligned.
  EXPECT_EQ(0, memcmp(wide + 8, exact, sizeof(exact)));

  log_capture logs;
  char narrow[16];
  EXPECT_EQ(-1, crypto_dh_get_public(dh, narrow, sizeof(narrow)));
  EXPECT_TRUE(logs.has(LOG_WARN, "Weird! pubkey_len (16) was smaller than "
                                 "key length")) << logs.dump();
  crypto_dh_free(dh);
}

TEST_F(DhTest, HandshakeNeedsRoomForTheModulus) {
  // The secret buffer below has 128 bytes but the TLS modulus has 256, so the handshake must
  // refuse. The refusal also raises the bug counter, which is why the count is taken before the
  // call.
  crypto_dh_t *dh = crypto_dh_new(DH_TYPE_TLS);
  const auto two = small_value(2);
  unsigned char secret[128];
  const uint64_t bugs = vek_bug_get_count();
  log_capture logs;
  EXPECT_EQ(-1, crypto_dh_handshake(LOG_WARN, dh, two.data(), two.size(),
                                    secret, sizeof(secret)));
  EXPECT_LT(bugs, vek_bug_get_count());
  crypto_dh_free(dh);
}

}  // namespace
