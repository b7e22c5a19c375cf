// RSA keys: identity and comparison, fingerprints, signatures, OAEP and the
// hybrid scheme, and the DER, PEM, base64 and file forms -- the encodings
// checked against the openssl command-line tool.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/crypt_ops/crypt_test_util.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"
#include "support/owned_strings.h"
#include "support/temp_dir.h"

namespace {

using crypt_test::hex;

// Tests RSA keys mainly by comparing encodings: der_public and der_private turn a key into bytes,
// and two keys count as equal when those bytes match. RsaTest makes one key per suite, which its
// tests share and must leave unchanged; public_copy derives a public-only key from it through DER.
// Failure tests open a log_capture in a narrow scope, make the failing call, and then check both
// the return value and the logged reason. RsaOpensslToolTest builds on the same fixture and
// exchanges files with the openssl program in a temporary directory, in both directions.
std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char &c : s)
    c = char(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Hashes with OpenSSL's SHA1 directly, so that expected fingerprints do not come from the
// functions under test. Upper case matches the form in which fingerprints are written.
std::string sha1_hex(const std::string &data) {
  uint8_t d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t *>(data.data()), data.size(), d);
  return upper(hex(d, sizeof(d)));
}

// A failed encoding is recorded by EXPECT_GT and gives an empty string, so a negative n is not
// turned into a huge size_t. ASSERT_GT would not compile here, since it returns without a value. A
// 1024-bit public key needs about 140 bytes of the buffer.
std::string der_public(const crypto_pk_t *pk) {
  char buf[1024];
  const int n = crypto_pk_asn1_encode(pk, buf, sizeof(buf));
  EXPECT_GT(n, 0);
  return std::string(buf, n > 0 ? size_t(n) : 0);
}

// Works like der_public, with a larger buffer because the private form also carries the private
// exponent, the primes and the CRT values.
std::string der_private(const crypto_pk_t *pk) {
  char buf[4096];
  const int n = crypto_pk_asn1_encode_private(pk, buf, sizeof(buf));
  EXPECT_GT(n, 0);
  return std::string(buf, n > 0 ? size_t(n) : 0);
}

// One shared 1024-bit key: generation is slow under the sanitizers.
class RsaTest : public ::testing::Test {
 protected:
  // gtest calls this once per suite. RsaOpensslToolTest inherits it but is a suite of its own, so
  // a second key is generated there after the first suite has freed its key.
  static void SetUpTestSuite() {
    init_logging(1);  // set-up logs the library version
    ASSERT_EQ(0, crypto_early_init());
    key_ = crypto_pk_new();
    ASSERT_EQ(0, crypto_pk_generate_key(key_));
  }
  static void TearDownTestSuite() { crypto_pk_free(key_); }

  // A new public-only copy of the shared key.
  static crypto_pk_t *public_copy() {
    // Going through the public DER drops the private parts. The caller owns the result and must
    // free it.
    const std::string der = der_public(key_);
    return crypto_pk_asn1_decode(der.data(), der.size());
  }

  // Static because gtest builds a new fixture object for each test, while the key has to outlast
  // them.
  static crypto_pk_t *key_;
};
crypto_pk_t *RsaTest::key_ = nullptr;

TEST_F(RsaTest, Identity) {
  EXPECT_TRUE(crypto_pk_key_is_private(key_));
  EXPECT_EQ(1, crypto_pk_is_valid_private_key(key_));
  EXPECT_TRUE(crypto_pk_public_exponent_ok(key_));
  // The size is in bytes: 1024 / 8 = 128.
  EXPECT_EQ(128u, crypto_pk_keysize(key_));
  EXPECT_EQ(1024, crypto_pk_num_bits(key_));

  crypto_pk_t *pub = public_copy();
  ASSERT_NE(nullptr, pub);
  EXPECT_FALSE(crypto_pk_key_is_private(pub));
  // A null key is answered with false instead of being fatal.
  EXPECT_FALSE(crypto_pk_key_is_private(nullptr));
  // Equality looks at the public parts, so a private key equals its public-only copy.
  EXPECT_TRUE(crypto_pk_eq_keys(key_, pub));

  crypto_pk_t *copy = crypto_pk_copy_full(key_);
  ASSERT_NE(nullptr, copy);
  // A full copy is a separate object, unlike the duplicate below, which is the same pointer with
  // one more reference.
  EXPECT_NE(key_, copy);
  EXPECT_TRUE(crypto_pk_key_is_private(copy));
  EXPECT_EQ(der_private(key_), der_private(copy));

  // A second reference keeps the object alive after one free.
  crypto_pk_t *ref = crypto_pk_dup_key(pub);
  EXPECT_EQ(pub, ref);
  crypto_pk_free(ref);
  // pub must still work here: the free above dropped one reference and cleared just the variable
  // ref.
  EXPECT_TRUE(crypto_pk_eq_keys(pub, copy));
  crypto_pk_free(pub);
  crypto_pk_free(copy);
  // Freeing also sets the caller's variable to null.
  EXPECT_EQ(nullptr, copy);
}

TEST_F(RsaTest, Comparison) {
  // Null sorts before a real key, and two nulls are equal, so the comparison is usable for sorting
  // lists with missing keys.
  EXPECT_EQ(0, crypto_pk_cmp_keys(nullptr, nullptr));
  EXPECT_LT(crypto_pk_cmp_keys(nullptr, key_), 0);
  EXPECT_GT(crypto_pk_cmp_keys(key_, nullptr), 0);

  // Same modulus, exponents 3 and 65537: ordered by exponent.
  RSA *low = RSA_new();
  BIGNUM *e3 = BN_new();
  BN_set_word(e3, 3);
  // This handle carries a reference of its own, which is released below while key_ stays usable.
  RSA *shared = crypto_pk_get_openssl_rsa_(key_);
  // RSA_set0_key takes ownership of the numbers it is given. The modulus is therefore duplicated
  // rather than shared with key_, and e3 is not freed here.
  RSA_set0_key(low, BN_dup(RSA_get0_n(shared)), e3, nullptr);
  RSA_free(shared);
  crypto_pk_t *low_pk = crypto_new_pk_from_openssl_rsa_(low);
  EXPECT_LT(crypto_pk_cmp_keys(low_pk, key_), 0);
  EXPECT_GT(crypto_pk_cmp_keys(key_, low_pk), 0);
  // Exponent 3 is refused, while the generated key's exponent passed the same check in Identity.
  EXPECT_FALSE(crypto_pk_public_exponent_ok(low_pk));
  crypto_pk_free(low_pk);

  crypto_pk_t *other = crypto_pk_new();
  ASSERT_EQ(0, crypto_pk_generate_key(other));
  const int ab = crypto_pk_cmp_keys(key_, other);
  EXPECT_NE(0, ab);
  // Which of two random moduli is larger differs from run to run, so the test checks that swapping
  // the arguments reverses the sign instead of expecting a fixed order.
  EXPECT_EQ(ab < 0, crypto_pk_cmp_keys(other, key_) > 0);
  crypto_pk_free(other);
}

TEST_F(RsaTest, FingerprintsAreDigestsOfThePublicDer) {
  const std::string der = der_public(key_);
  const std::string expected = sha1_hex(der);

  char digest[DIGEST_LEN];
  ASSERT_EQ(0, crypto_pk_get_digest(key_, digest));
  // The digest is 20 raw bytes; the fingerprint below is the same value as 40 hex digits.
  EXPECT_EQ(expected, upper(hex(digest, sizeof(digest))));

  char fp[FINGERPRINT_LEN + 1];
  ASSERT_EQ(0, crypto_pk_get_fingerprint(key_, fp, 0));
  EXPECT_EQ(expected, fp);
  ASSERT_EQ(0, crypto_pk_get_fingerprint(key_, fp, 1));
  // The constant covers the spaced form: 40 digits in ten groups of four with nine spaces, 49
  // characters. The unspaced form fits in the same buffer.
  ASSERT_EQ(FINGERPRINT_LEN, strlen(fp));
  std::string spaced;
  for (size_t i = 0; i < 40; i += 4)
    spaced += (i ? " " : "") + expected.substr(i, 4);
  EXPECT_EQ(spaced, fp);

  char hashed[FINGERPRINT_LEN + 1];
  ASSERT_EQ(0, crypto_pk_get_hashed_fingerprint(key_, hashed));
  // The second hash runs over the 20 raw digest bytes, not over their hex text.
  EXPECT_EQ(sha1_hex(std::string(digest, DIGEST_LEN)), hashed);

  common_digests_t ds;
  ASSERT_EQ(0, crypto_pk_get_common_digests(key_, &ds));
  EXPECT_EQ(0, memcmp(ds.d[DIGEST_SHA1], digest, DIGEST_LEN));
}

// A space goes between groups and not after the last one, so ABCD stays as it is while ABCDE
// becomes ABCD E. An incomplete last group is kept.
TEST(RsaFingerprint, AddSpaces) {
  struct row {
    const char *name, *in, *out;
  } rows[] = {
      {"empty", "", ""},
      {"short", "ABC", "ABC"},
      {"one_group", "ABCD", "ABCD"},
      {"group_and_one", "ABCDE", "ABCD E"},
      {"two_groups", "ABCDEFGH", "ABCD EFGH"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    char out[32];
    crypto_add_spaces_to_fp(out, sizeof(out), r.in);
    EXPECT_STREQ(r.out, out);
  }
}

TEST_F(RsaTest, SignaturesOverDigests) {
  const std::string data = "a router descriptor, more or less";
  char sig[128];
  // The data is hashed first and the digest is signed. The result is as long as the modulus, 128
  // bytes, whatever the data length.
  ASSERT_EQ(128, crypto_pk_private_sign_digest(key_, sig, sizeof(sig),
                                               data.data(), data.size()));
  crypto_pk_t *pub = public_copy();
  EXPECT_EQ(0, crypto_pk_public_checksig_digest(pub, data.data(), data.size(),
                                                sig, sizeof(sig)));
  {
    log_capture logs;
    const std::string other = data + "!";
    EXPECT_EQ(-1, crypto_pk_public_checksig_digest(
                      pub, other.data(), other.size(), sig, sizeof(sig)));
    // This message means that the signature opened properly and the digest inside differs. A
    // signature that cannot be used at all gives "Invalid signature" instead, as the cases below
    // show.
    EXPECT_TRUE(logs.has(LOG_WARN, "Signature mismatched with digest."));
  }
  // Blocks of the wrong length recover fine but are not SHA-1 digests.
  for (size_t len : {size_t(19), size_t(21)}) {
    SCOPED_TRACE(len);
    const std::string block(len, 'x');
    ASSERT_EQ(128, crypto_pk_private_sign(key_, sig, sizeof(sig),
                                          block.data(), block.size()));
    char recovered[128];
    // The plain check returns the recovered length. Success here shows that the refusal below
    // comes from the length and not from a broken signature.
    EXPECT_EQ(int(len), crypto_pk_public_checksig(pub, recovered,
                                                  sizeof(recovered), sig,
                                                  sizeof(sig)));
    log_capture logs;
    EXPECT_EQ(-1, crypto_pk_public_checksig_digest(
                      pub, data.data(), data.size(), sig, sizeof(sig)));
    EXPECT_TRUE(logs.has(LOG_WARN, "Invalid signature")) << logs.dump();
  }
  // An empty signature, as a peer or a document may give it, is refused.
  {
    char recovered[128];
    // Covers both forms of empty input: a null pointer with length 0, and a real pointer with
    // length 0.
    EXPECT_EQ(-1, crypto_pk_public_checksig(pub, recovered, sizeof(recovered),
                                            nullptr, 0));
    EXPECT_EQ(-1, crypto_pk_public_checksig(pub, recovered, sizeof(recovered),
                                            sig, 0));
    log_capture logs;
    EXPECT_EQ(-1, crypto_pk_public_checksig_digest(pub, data.data(),
                                                   data.size(), nullptr, 0));
    EXPECT_TRUE(logs.has(LOG_WARN, "Invalid signature")) << logs.dump();
  }
  // A public key cannot sign.
  EXPECT_EQ(-1, crypto_pk_private_sign(pub, sig, sizeof(sig), "x", 1));
  crypto_pk_free(pub);
}

TEST_F(RsaTest, OaepRoundTrip) {
  crypto_pk_t *pub = public_copy();
  // OAEP with SHA-1 costs 2 * 20 + 2 = 42 bytes, and 128 - 42 = 86.
  const std::string msg(86, 'm');  // the most OAEP carries in 128 bytes
  char ct[128], pt[128];
  ASSERT_EQ(128, crypto_pk_public_encrypt(pub, ct, sizeof(ct), msg.data(),
                                          msg.size(), PK_OAEP_PADDING));
  EXPECT_EQ(86, crypto_pk_private_decrypt(key_, pt, sizeof(pt), ct,
                                          sizeof(ct), PK_OAEP_PADDING, 1));
  EXPECT_EQ(msg, std::string(pt, 86));
  // Decryption needs the private exponent, so the public copy that made the ciphertext cannot open
  // it.
  EXPECT_EQ(-1, crypto_pk_private_decrypt(pub, pt, sizeof(pt), ct,
                                          sizeof(ct), PK_OAEP_PADDING, 1));
  // One flipped bit is enough: the decrypted block no longer has valid OAEP padding, so an error
  // comes back instead of altered text.
  ct[5] ^= 1;
  EXPECT_EQ(-1, crypto_pk_private_decrypt(key_, pt, sizeof(pt), ct,
                                          sizeof(ct), PK_OAEP_PADDING, 0));
  EXPECT_EQ(42, crypto_get_rsa_padding_overhead(PK_OAEP_PADDING));
  EXPECT_EQ(RSA_PKCS1_OAEP_PADDING, crypto_get_rsa_padding(PK_OAEP_PADDING));
  crypto_pk_free(pub);
}

TEST_F(RsaTest, HybridEncryption) {
  struct row {
    const char *name;
    size_t len;
    int force;
    // The RSA block carries 86 bytes. In hybrid form 16 of them hold the AES key, which leaves 70
    // for the message; the rest follows at its own length. A 300-byte message gives 128 + 230 =
    // 358 bytes, and a forced 86-byte one gives 128 + 16 = 144.
    size_t out_len;  // modulus bytes plus what overflows the RSA block
  } rows[] = {
      {"fits_plain_oaep", 86, 0, 128},
      {"fits_but_forced", 86, 1, 128 + (86 - 70)},
      {"longer_than_block", 300, 0, 128 + (300 - 70)},
  };
  crypto_pk_t *pub = public_copy();
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Neighbouring bytes of the pattern differ, so bytes that were shifted or swapped around the
    // join at offset 70 would show.
    std::string msg(r.len, '\0');
    for (size_t i = 0; i < r.len; ++i)
      msg[i] = char(i * 7 + 1);
    // Leaves more room than the result needs: 486 bytes for the 300-byte case, whose output is
    // 358.
    std::vector<char> ct(r.len + 42 + 16 + 128);
    const int n = crypto_pk_obsolete_public_hybrid_encrypt(
        pub, ct.data(), ct.size(), msg.data(), msg.size(), PK_OAEP_PADDING,
        r.force);
    // Must stop the test on failure, since a negative n would become a huge size just below.
    ASSERT_EQ(int(r.out_len), n);
    std::vector<char> pt(size_t(n) + 128);
    const int m = crypto_pk_obsolete_private_hybrid_decrypt(
        key_, pt.data(), pt.size(), ct.data(), size_t(n), PK_OAEP_PADDING, 1);
    ASSERT_EQ(int(r.len), m);
    EXPECT_EQ(msg, std::string(pt.data(), size_t(m)));
  }
  // Plain OAEP without force is exactly what the plain function makes.
  char ct[128], pt[128];
  ASSERT_EQ(128, crypto_pk_obsolete_public_hybrid_encrypt(
                     pub, ct, sizeof(ct), "hello", 5, PK_OAEP_PADDING, 0));
  // The ordinary decrypt opens it, so no AES key was put in front of the five bytes.
  EXPECT_EQ(5, crypto_pk_private_decrypt(key_, pt, sizeof(pt), ct, sizeof(ct),
                                         PK_OAEP_PADDING, 1));
  crypto_pk_free(pub);
}

TEST_F(RsaTest, HybridDecryptionFailures) {
  // 200 bytes are more than one 128-byte RSA block, so the input has the shape of a hybrid
  // message. Its first block does not decrypt.
  std::vector<char> junk(200, 'j');
  char out[256];
  {
    log_capture logs;
    EXPECT_EQ(-1, crypto_pk_obsolete_private_hybrid_decrypt(
                      key_, out, sizeof(out), junk.data(), junk.size(),
                      PK_OAEP_PADDING, 1));
    EXPECT_TRUE(logs.has(LOG_WARN, "Error decrypting public-key data"));
  }
  // An RSA block of fewer than 16 bytes has no room for the AES key.
  crypto_pk_t *pub = public_copy();
  // The first 128 bytes are replaced by a valid OAEP block, leaving 72 filler bytes as the
  // symmetric part. RSA decryption then succeeds with 5 bytes, and the failure comes from the
  // later key-length check.
  std::vector<char> ct(200, 'c');
  ASSERT_EQ(128, crypto_pk_public_encrypt(pub, ct.data(), 128, "short", 5,
                                          PK_OAEP_PADDING));
  {
    log_capture logs;
    EXPECT_EQ(-1, crypto_pk_obsolete_private_hybrid_decrypt(
                      key_, out, sizeof(out), ct.data(), ct.size(),
                      PK_OAEP_PADDING, 0));
    EXPECT_TRUE(logs.has(LOG_INFO, "No room for a symmetric key"));
  }
  crypto_pk_free(pub);
}

TEST_F(RsaTest, PemAndBase64RoundTrips) {
  char *pem = nullptr;
  size_t len = 0;
  ASSERT_EQ(0, crypto_pk_write_public_key_to_string(key_, &pem, &len));
  // The reported length includes the terminating NUL.
  EXPECT_EQ(strlen(pem) + 1, len);
  const std::string pub_pem = take(pem);
  // This is the PKCS#1 form, which holds just the modulus and exponent. The general public-key
  // form would begin with BEGIN PUBLIC KEY.
  EXPECT_EQ(0u, pub_pem.find("-----BEGIN RSA PUBLIC KEY-----\n"));

  crypto_pk_t *pub = crypto_pk_new();
  // A length of size_t(-1) stands for a NUL-terminated string whose end the reader finds itself.
  // The private-key read below passes an exact length instead.
  ASSERT_EQ(0, crypto_pk_read_public_key_from_string(pub, pub_pem.c_str(),
                                                     size_t(-1)));
  EXPECT_TRUE(crypto_pk_eq_keys(pub, key_));
  EXPECT_FALSE(crypto_pk_key_is_private(pub));

  ASSERT_EQ(0, crypto_pk_write_private_key_to_string(key_, &pem, &len));
  const std::string priv_pem = take(pem);
  crypto_pk_t *priv = crypto_pk_new();
  ASSERT_EQ(0, crypto_pk_read_private_key_from_string(priv, priv_pem.data(),
                                                      priv_pem.size()));
  // Comparing the private DER covers the primes and CRT values as well, which crypto_pk_eq_keys
  // would not notice.
  EXPECT_EQ(der_private(key_), der_private(priv));
  // Reads into an object that already holds a key, and shows that exactly 1024 bits is still
  // accepted by the limited reader.
  ASSERT_EQ(0, crypto_pk_read_private_key1024_from_string(
                   priv, priv_pem.c_str(), size_t(-1)));

  char *b64 = nullptr;
  ASSERT_EQ(0, crypto_pk_base64_encode_private(key_, &b64));
  // The base64 form is a single line without PEM armour, so it can be stored as one field.
  EXPECT_EQ(nullptr, strchr(b64, '\n'));
  crypto_pk_t *back = crypto_pk_base64_decode_private(b64, strlen(b64));
  vek_free(b64);
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(der_private(key_), der_private(back));
  crypto_pk_free(back);
  crypto_pk_free(pub);
  crypto_pk_free(priv);
}

TEST_F(RsaTest, DecodingFailures) {
  crypto_pk_t *pk = crypto_pk_new();
  {
    log_capture logs;
    // Reading goes in two stages, PEM wrapper and then ASN.1. This text fails the first stage, and
    // the next case fails the second.
    const char *no_armour = "not a key at all";
    EXPECT_EQ(-1, crypto_pk_read_public_key_from_string(pk, no_armour,
                                                        size_t(-1)));
    EXPECT_TRUE(logs.has(LOG_INFO, "Error decoding PEM wrapper while reading "
                                   "public key")) << logs.dump();
  }
  {
    log_capture logs;
    // The armour is well formed, so the wrapper is accepted and the error has to come from the
    // ASN.1 step.
    const char *bad_der =
        "-----BEGIN RSA PUBLIC KEY-----\nAAAAAAAA\n"
        "-----END RSA PUBLIC KEY-----\n";
    EXPECT_EQ(-1, crypto_pk_read_public_key_from_string(pk, bad_der,
                                                        size_t(-1)));
    EXPECT_TRUE(logs.has(LOG_INFO, "Error decoding ASN.1 while reading "
                                   "public key")) << logs.dump();
  }
  // Empty input gives null for both a null pointer and a valid one.
  EXPECT_EQ(nullptr, crypto_pk_asn1_decode(nullptr, 0));
  EXPECT_EQ(nullptr, crypto_pk_asn1_decode("", 0));
  {
    log_capture logs;
    // The character ! is outside the base64 alphabet, so decoding stops before any key parsing.
    EXPECT_EQ(nullptr, crypto_pk_base64_decode_private("!!!!", 4));
    EXPECT_TRUE(logs.has(LOG_WARN, "Stored RSA private key seems corrupted "
                                   "(base64).")) << logs.dump();
  }
  crypto_pk_free(pk);
}

TEST(RsaBits, LongerKeyRefusedByThe1024BitReader) {
  // This suite does not use the RsaTest fixture, so it does its own set-up. That lets it run alone
  // under a filter, and means the set-up calls may run a second time in one process.
  init_logging(1);
  ASSERT_EQ(0, crypto_early_init());
  crypto_pk_t *big = crypto_pk_new();
  // 1025 bits is the smallest size above the limit.
  ASSERT_EQ(0, crypto_pk_generate_key_with_bits(big, 1025));
  char *pem = nullptr;
  size_t len = 0;
  ASSERT_EQ(0, crypto_pk_write_private_key_to_string(big, &pem, &len));
  crypto_pk_t *pk = crypto_pk_new();
  {
    log_capture logs;
    EXPECT_EQ(-1, crypto_pk_read_private_key1024_from_string(pk, pem,
                                                             size_t(-1)));
    EXPECT_TRUE(logs.has(LOG_INFO, "Private key longer than expected."));
  }
  // The same text and the same key object work with the general reader, so the refusal above was
  // about size alone.
  EXPECT_EQ(0, crypto_pk_read_private_key_from_string(pk, pem, size_t(-1)));
  EXPECT_EQ(1025, crypto_pk_num_bits(pk));
  vek_free(pem);
  crypto_pk_free(pk);
  crypto_pk_free(big);
}

TEST_F(RsaTest, KeyFiles) {
  temp_dir dir;
  const std::string fname = dir.sub("secret_id_key");
  ASSERT_EQ(0, crypto_pk_write_private_key_to_filename(key_, fname.c_str()));
  const std::string contents = slurp(fname);
  ASSERT_FALSE(contents.empty());
  // The writer stores the string's terminator too, so the file ends in a newline followed by a
  // NUL.
  EXPECT_EQ('\0', contents.back());
  EXPECT_EQ('\n', contents[contents.size() - 2]);
  // The file holds a private key, so only its owner may read or write it.
  EXPECT_EQ(0600, mode_of(fname));

  crypto_pk_t *pk = crypto_pk_new();
  ASSERT_EQ(0, crypto_pk_read_private_key_from_filename(pk, fname.c_str()));
  EXPECT_EQ(der_private(key_), der_private(pk));

  // Up to 16 MiB is read; one byte more is refused.
  const size_t limit = 16u * 1024 * 1024;
  // Drops the trailing NUL. If it stayed, the padding added below would follow a string terminator
  // instead of continuing the text.
  const std::string pem = contents.substr(0, contents.size() - 1);
  // Padding with limit - pem.size() spaces makes the file exactly 16777216 bytes. The spaces come
  // after the END line and do not disturb the parse.
  const std::string at_limit =
      dir.put("at_limit", pem + std::string(limit - pem.size(), ' '));
  EXPECT_EQ(0, crypto_pk_read_private_key_from_filename(pk, at_limit.c_str()));
  // 16777217 bytes. The key text is the same as in the file just accepted, so size is the only
  // difference.
  const std::string over = dir.put(
      "over", pem + std::string(limit + 1 - pem.size(), ' '));
  {
    log_capture logs;
    EXPECT_EQ(-1, crypto_pk_read_private_key_from_filename(pk, over.c_str()));
    EXPECT_TRUE(logs.has(LOG_WARN, "was far too large.")) << logs.dump();
  }
  {
    log_capture logs;
    // The path is built but no file is created there.
    const std::string missing = dir.sub("missing");
    EXPECT_EQ(-1,
              crypto_pk_read_private_key_from_filename(pk, missing.c_str()));
    EXPECT_TRUE(logs.has(LOG_WARN, "Unable to read file for private key in "
                                   "\"" + missing + "\"")) << logs.dump();
  }
  {
    log_capture logs;
    // Readable and small, so this gets past the file checks and fails at decoding, with a message
    // different from the missing file's.
    const std::string junk = dir.put("junk", "nothing to see\n");
    EXPECT_EQ(-1, crypto_pk_read_private_key_from_filename(pk, junk.c_str()));
    EXPECT_TRUE(logs.has(LOG_WARN, "Unable to decode private key from file"));
  }
  crypto_pk_free(pk);
}

TEST_F(RsaTest, LibraryHandles) {
  // The second argument chooses whether the private parts are included. Each handle belongs to the
  // caller and is freed below.
  EVP_PKEY *priv = crypto_pk_get_openssl_evp_pkey_(key_, 1);
  EVP_PKEY *pub = crypto_pk_get_openssl_evp_pkey_(key_, 0);
  ASSERT_TRUE(priv && pub);
  EXPECT_EQ(EVP_PKEY_RSA, EVP_PKEY_get_base_id(priv));
  // EVP_PKEY_eq compares public components, so the private and public handles count as equal.
  EXPECT_EQ(1, EVP_PKEY_eq(priv, pub));
  EVP_PKEY_free(priv);
  EVP_PKEY_free(pub);
}

// ---------------------------------------------------------------- openssl(1)

// Runs a shell command line; true when it exits with 0.
bool run(const std::string &cmd) {
  // The redirection is appended to the text, so it covers the whole output only if cmd is a single
  // command.
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Takes a length as the decrypt functions return it. A failure, -1, becomes an empty string, so
// the comparison fails in an orderly way instead of reading with a wrapped size.
std::string as_string(const char *p, int n) {
  return n > 0 ? std::string(p, size_t(n)) : std::string();
}

class RsaOpensslToolTest : public RsaTest {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so machines without the tool report a skip and
    // not a failure.
    if (!run("openssl version"))
      GTEST_SKIP() << "no openssl command-line tool";
  }
  std::string path(const char *name) const { return dir_.sub(name); }
  // A member of the fixture, so each test gets a fresh directory and file names such as priv.pem
  // cannot clash.
  temp_dir dir_;
};

TEST_F(RsaOpensslToolTest, OurEncodingsMatchTheTool) {
  char *pem = nullptr;
  size_t len = 0;
  ASSERT_EQ(0, crypto_pk_write_private_key_to_string(key_, &pem, &len));
  dir_.put("priv.pem", take(pem));
  ASSERT_EQ(0, crypto_pk_write_public_key_to_string(key_, &pem, &len));
  const std::string our_pub_pem = take(pem);

  const std::string priv = path("priv.pem");
  // Has the tool check that the key's numbers fit together before its output is used as the
  // reference.
  ASSERT_TRUE(run("openssl rsa -check -noout -in " + priv));
  // The -traditional option asks for the PKCS#1 private key, the form der_private makes. Without
  // it the tool may wrap the key in PKCS#8, and the bytes would differ.
  ASSERT_TRUE(run("openssl rsa -in " + priv + " -traditional -outform DER "
                  "-out " + path("priv.der")));
  ASSERT_TRUE(run("openssl rsa -in " + priv + " -RSAPublicKey_out "
                  "-outform DER -out " + path("pub.der")));
  ASSERT_TRUE(run("openssl rsa -in " + priv + " -RSAPublicKey_out "
                  "-out " + path("pub.pem")));
  // Both sides must match byte for byte. DER has one valid encoding for a given key, and the PEM
  // comparison also covers header text and line breaks.
  EXPECT_EQ(slurp(path("priv.der")), der_private(key_));
  EXPECT_EQ(slurp(path("pub.der")), der_public(key_));
  EXPECT_EQ(slurp(path("pub.pem")), our_pub_pem);
}

// The reverse direction: a key made by the tool is read by our code, and the fingerprint we
// compute must equal the SHA-1 of the public DER the tool wrote.
TEST_F(RsaOpensslToolTest, ToolKeysReadBack) {
  const std::string priv = path("tool.pem");
  ASSERT_TRUE(run("openssl genrsa -traditional -out " + priv + " 1024"));
  ASSERT_TRUE(run("openssl rsa -in " + priv + " -RSAPublicKey_out "
                  "-outform DER -out " + path("tool_pub.der")));
  crypto_pk_t *pk = crypto_pk_new();
  ASSERT_EQ(0, crypto_pk_read_private_key_from_filename(pk, priv.c_str()));
  EXPECT_EQ(1, crypto_pk_is_valid_private_key(pk));
  char fp[FINGERPRINT_LEN + 1];
  ASSERT_EQ(0, crypto_pk_get_fingerprint(pk, fp, 0));
  EXPECT_EQ(sha1_hex(slurp(path("tool_pub.der"))), fp);
  crypto_pk_free(pk);
}

TEST_F(RsaOpensslToolTest, SignaturesAndOaepInteroperate) {
  char *pem = nullptr;
  size_t len = 0;
  ASSERT_EQ(0, crypto_pk_write_private_key_to_string(key_, &pem, &len));
  dir_.put("priv.pem", take(pem));
  const std::string priv = path("priv.pem");

  // Our PKCS#1 v1.5 signature of a bare digest, recovered by the tool.
  const std::string digest(20, 'd');
  char sig[128];
  ASSERT_EQ(128, crypto_pk_private_sign(key_, sig, sizeof(sig), digest.data(),
                                        digest.size()));
  dir_.put("sig", std::string(sig, sizeof(sig)));
  ASSERT_TRUE(run("openssl pkeyutl -verifyrecover -inkey " + priv +
                  " -in " + path("sig") + " -out " + path("recovered")));
  EXPECT_EQ(digest, slurp(path("recovered")));

  // Our OAEP ciphertext opened by the tool, and the tool's opened by us.
  const std::string msg = "onion skin";
  char ct[128];
  // A private key also holds the public parts, so key_ can encrypt without a public copy.
  ASSERT_EQ(128, crypto_pk_public_encrypt(key_, ct, sizeof(ct), msg.data(),
                                          msg.size(), PK_OAEP_PADDING));
  dir_.put("ct", std::string(ct, sizeof(ct)));
  // The tool's default padding is PKCS#1 v1.5, so OAEP has to be requested. Its default OAEP hash
  // is SHA-1, which matches the 42-byte overhead used here.
  ASSERT_TRUE(run("openssl pkeyutl -decrypt -inkey " + priv +
                  " -pkeyopt rsa_padding_mode:oaep -in " + path("ct") +
                  " -out " + path("pt")));
  EXPECT_EQ(msg, slurp(path("pt")));

  dir_.put("msg", msg);
  // OAEP is randomised, so the two ciphertexts cannot be compared directly; each side has to open
  // what the other made.
  ASSERT_TRUE(run("openssl pkeyutl -encrypt -inkey " + priv +
                  " -pkeyopt rsa_padding_mode:oaep -in " + path("msg") +
                  " -out " + path("tool_ct")));
  const std::string tool_ct = slurp(path("tool_ct"));
  char pt[128];
  const int n = crypto_pk_private_decrypt(key_, pt, sizeof(pt),
                                          tool_ct.data(), tool_ct.size(),
                                          PK_OAEP_PADDING, 1);
  // If decryption failed, n is negative and as_string gives an empty string, which does not equal
  // msg.
  EXPECT_EQ(msg, as_string(pt, n));
}

}  // namespace
