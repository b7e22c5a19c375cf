// Secret-to-key (RFC 2440 recomputed here from its definition, PBKDF2
// recomputed from HMAC-SHA1) and the password box: round trips, sizes, and
// each way a box is refused.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/crypt_ops/crypt_test_util.h"
#include "lib/crypt_ops/crypto_hkdf.h"
#include "lib/crypt_ops/crypto_pwbox.h"
#include "lib/crypt_ops/crypto_s2k.h"
#include "lib/malloc/malloc.h"
#include "quenlet/pwbox.h"
#include "support/log_capture.h"

namespace {

using bytes = std::vector<uint8_t>;

// RFC 2440 3.6.1.3: SHA-1 over the salt-and-secret string repeated until
// COUNT octets are hashed (at least the string once).
bytes rfc2440_reference(const std::string &secret, const uint8_t *spec9) {
  const uint8_t c = spec9[8];
  // The low four bits of the count byte are a mantissa and the high four an exponent: 0x60 gives
  // 16 << 12 = 65536 bytes, 0x4f gives 31 << 10 = 31744, and 0x00 gives 16 << 6 = 1024.
  const size_t count = size_t(16 + (c & 15)) << ((c >> 4) + 6);
  std::string t(reinterpret_cast<const char *>(spec9), 8);
  t += secret;
  std::string stream;
  while (stream.size() < count)
    stream += t;
  // Whole copies were appended, so the stream can overshoot and is cut to exactly count bytes. A
  // single copy that is already longer is cut too: 8 salt bytes and a 2000-byte secret make 2008
  // bytes, of which 1024 are hashed.
  stream.resize(count);
  bytes d(SHA_DIGEST_LENGTH);
  SHA1(reinterpret_cast<const uint8_t *>(stream.data()), stream.size(),
       d.data());
  return d;
}

// RFC 8018 PBKDF2 with HMAC-SHA1, one 20-byte block.
bytes pbkdf2_reference(const std::string &secret, const uint8_t *salt16,
                       unsigned iterations) {
  bytes u(salt16, salt16 + 16);
  // The first HMAC input is the salt followed by the block number 1 as four big-endian bytes. A
  // key longer than 20 bytes would need further blocks, which this helper does not compute.
  u.insert(u.end(), {0, 0, 0, 1});
  bytes t(20, 0);
  for (unsigned i = 0; i < iterations; ++i) {
    unsigned len = 20;
    uint8_t next[20];
    HMAC(EVP_sha1(), secret.data(), int(secret.size()), u.data(), u.size(),
         next, &len);
    // Each HMAC output becomes the next input, while t gathers the XOR of them all. Since t starts
    // at zero, one iteration yields just the first HMAC.
    u.assign(next, next + 20);
    for (size_t j = 0; j < 20; ++j)
      t[j] ^= next[j];
  }
  return t;
}

// Eight salt bytes and then the count byte, with no type byte in front.
const uint8_t kSpec9[9] = {1, 2, 3, 4, 5, 6, 7, 8, 0x60};

TEST(S2k, Rfc2440AgainstTheDefinition) {
  struct row {
    const char *name;
    std::string secret;
    uint8_t count_byte;
  } rows[] = {
      {"default_count", "my passphrase", 0x60},
      {"smallest_count", "x", 0x00},             // 1024 bytes
      {"count_not_multiple", "abcdefghij", 0x4f},  // 31 << 10
      {"empty_secret", "", 0x60},
      {"secret_longer_than_count", std::string(2000, 's'), 0x00},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    uint8_t spec[9];
    memcpy(spec, kSpec9, 8);
    spec[8] = r.count_byte;
    // Twenty bytes are exactly one SHA-1 digest, so the derived key must equal the reference
    // digest itself.
    char key[20];
    secret_to_key_rfc2440(key, sizeof(key), r.secret.data(), r.secret.size(),
                          reinterpret_cast<const char *>(spec));
    EXPECT_EQ(rfc2440_reference(r.secret, spec),
              bytes(key, key + sizeof(key)));
  }
}

TEST(S2k, Rfc2440LongKeysAreHkdfExpansions) {
  const std::string secret = "expand me";
  char key[48];
  secret_to_key_rfc2440(key, sizeof(key), secret.data(), secret.size(),
                        reinterpret_cast<const char *>(kSpec9));
  // The 20-byte digest cannot fill 48 bytes, so it serves as HKDF input key material. The salt is
  // again the first eight specifier bytes; the count byte is left out.
  const bytes digest = rfc2440_reference(secret, kSpec9);
  uint8_t expected[48];
  crypto_expand_key_material_rfc5869_sha256(
      digest.data(), digest.size(), kSpec9, 8,
      reinterpret_cast<const uint8_t *>("EXPAND"), 6, expected,
      sizeof(expected));
  EXPECT_EQ(0, memcmp(expected, key, sizeof(key)));
  // The first bytes are not simply the digest.
  EXPECT_NE(0, memcmp(digest.data(), key, 20));
}

TEST(S2k, Pbkdf2AgainstHmac) {
  // Layout: the type byte, 16 salt bytes at offsets 1 to 16, and at offset 17 the base-2 logarithm
  // of the iteration count.
  uint8_t spec[18] = {S2K_TYPE_PBKDF2};
  for (int i = 0; i < 16; ++i)
    spec[1 + i] = uint8_t(0xa0 + i);
  const std::string secret = "password";
  // These exponents mean 1, 2 and 8 iterations; 0 covers the case where no output is fed back.
  for (uint8_t log2 : {0, 1, 3}) {
    SCOPED_TRACE(int(log2));
    spec[17] = log2;
    uint8_t key[20];
    ASSERT_EQ(S2K_OKAY,
              secret_to_key_derivekey(key, sizeof(key), spec, sizeof(spec),
                                      secret.data(), secret.size()));
    EXPECT_EQ(pbkdf2_reference(secret, spec + 1, 1u << log2),
              bytes(key, key + 20));
  }
}

TEST(S2k, SpecifierCreation) {
  uint8_t buf[S2K_MAXLEN];
  // On success the return value is the length written: 10 for type, 8 salt bytes and count, or 18
  // for type, 16 salt bytes and exponent. Each kind is first tried with a buffer one byte too
  // small.
  EXPECT_EQ(S2K_TRUNCATED, secret_to_key_make_specifier(buf, 9, 0));
  EXPECT_EQ(10, secret_to_key_make_specifier(buf, 10, 0));
  EXPECT_EQ(S2K_TYPE_RFC2440, buf[0]);
  EXPECT_EQ(96, buf[9]);
  EXPECT_EQ(S2K_TRUNCATED,
            secret_to_key_make_specifier(buf, 17, S2K_FLAG_USE_PBKDF2));
  EXPECT_EQ(18, secret_to_key_make_specifier(buf, 18, S2K_FLAG_USE_PBKDF2));
  EXPECT_EQ(S2K_TYPE_PBKDF2, buf[0]);
  // The default exponent, which asks for 2^17 = 131072 iterations.
  EXPECT_EQ(17, buf[17]);
  // Other flag bits change nothing.
  EXPECT_EQ(10, secret_to_key_make_specifier(buf, sizeof(buf), 1 | 2 | 8));
}

TEST(S2k, NewAndCheck) {
  struct row {
    const char *name;
    unsigned flags;
    size_t len;
  } rows[] = {{"rfc2440", 0, 30}, {"pbkdf2", S2K_FLAG_USE_PBKDF2, 38}};
  const std::string secret = "correct horse";
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    uint8_t buf[S2K_MAXLEN];
    size_t len = 0;
    // The stored form is the specifier followed by a 20-byte key, 10 + 20 = 30 or 18 + 20 = 38
    // bytes, and a buffer one byte smaller is refused.
    EXPECT_EQ(S2K_TRUNCATED, secret_to_key_new(buf, r.len - 1, &len,
                                               secret.data(), secret.size(),
                                               r.flags));
    ASSERT_EQ(S2K_OKAY, secret_to_key_new(buf, sizeof(buf), &len,
                                          secret.data(), secret.size(),
                                          r.flags));
    ASSERT_EQ(r.len, len);
    EXPECT_EQ(S2K_OKAY, secret_to_key_check(buf, len, secret.data(),
                                            secret.size()));
    EXPECT_EQ(S2K_BAD_SECRET, secret_to_key_check(buf, len, "wrong", 5));
    // The secret is right here, but one surplus byte must be reported as a wrong length.
    EXPECT_EQ(S2K_BAD_LEN, secret_to_key_check(buf, len + 1, secret.data(),
                                               secret.size()));
  }
}

TEST(S2k, LegacyCheckWithoutTypeByte) {
  // Nine specifier bytes and a 20-byte key, one byte less than the typed form. The first byte is
  // salt, so it must not be taken for a type.
  uint8_t stored[29];
  memcpy(stored, kSpec9, 9);
  secret_to_key_rfc2440(reinterpret_cast<char *>(stored + 9), 20, "pw", 2,
                        reinterpret_cast<const char *>(kSpec9));
  EXPECT_EQ(S2K_OKAY, secret_to_key_check(stored, sizeof(stored), "pw", 2));
  EXPECT_EQ(S2K_BAD_SECRET,
            secret_to_key_check(stored, sizeof(stored), "pW", 2));
}

TEST(S2k, ErrorCodes) {
  uint8_t key[32];
  struct row {
    const char *name;
    std::vector<uint8_t> spec;
    int expected;
  } derive_rows[] = {
      {"empty", {}, S2K_BAD_LEN},
      {"unknown_type", {7, 1, 2, 3}, S2K_BAD_ALGORITHM},
      {"rfc2440_too_long", std::vector<uint8_t>(11, 0), S2K_BAD_LEN},
      {"pbkdf2_too_short", std::vector<uint8_t>(17, 1), S2K_BAD_LEN},
      {"scrypt", [] {
         std::vector<uint8_t> s(19, 0);
         s[0] = S2K_TYPE_SCRYPT;
         return s;
       }(), S2K_NO_SCRYPT_SUPPORT},
      {"pbkdf2_log2_32", [] {
         std::vector<uint8_t> s(18, 0);
         s[0] = S2K_TYPE_PBKDF2;
         // One past the largest exponent, 31. The length of 18 is right for this type, so the
         // parameter is the only thing left to refuse.
         s[17] = 32;
         return s;
       }(), S2K_BAD_PARAMS},
  };
  for (const row &r : derive_rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.expected, secret_to_key_derivekey(key, 20, r.spec.data(),
                                                  r.spec.size(), "s", 1));
  }

  uint8_t scrypt51[51] = {S2K_TYPE_SCRYPT};
  EXPECT_EQ(S2K_NO_SCRYPT_SUPPORT,
            secret_to_key_check(scrypt51, sizeof(scrypt51), "s", 1));
  uint8_t unknown[30] = {9};
  EXPECT_EQ(S2K_BAD_ALGORITHM,
            secret_to_key_check(unknown, sizeof(unknown), "s", 1));
  // With length 0 the type byte 9 in the array must not count, so the answer is a bad length and
  // not a bad algorithm.
  EXPECT_EQ(S2K_BAD_LEN, secret_to_key_check(unknown, 0, "s", 1));
}

// ---------------------------------------------------------------- pwbox

struct box {
  bytes b;
};

box seal(const std::string &secret, const std::string &pass,
         unsigned flags = 0) {
  uint8_t *out = nullptr;
  size_t len = 0;
  // EXPECT is used because gtest's ASSERT macros return without a value, which does not compile in
  // a function that returns a box.
  EXPECT_EQ(0, crypto_pwbox(&out, &len,
                            reinterpret_cast<const uint8_t *>(secret.data()),
                            secret.size(), pass.data(), pass.size(), flags));
  box result{bytes(out, out + len)};
  vek_free(out);
  return result;
}

// The result code, and the secret when it opened.
int open_box(const bytes &b, const std::string &pass, std::string *secret) {
  uint8_t *out = nullptr;
  size_t len = 0;
  const int r = crypto_unpwbox(&out, &len, b.data(), b.size(), pass.data(),
                               pass.size());
  // On failure *secret keeps its old value, so callers must look at the result code first. On
  // success the plaintext is wiped before its buffer is released.
  if (r == 0) {
    secret->assign(reinterpret_cast<char *>(out), len);
    memwipe(out, 0, len);
    vek_free(out);
  }
  return r;
}

// The data sizes follow from four bytes stored besides the secret and padding to a multiple of
// 128: 124 + 4 = 128 fills one block, while 125 + 4 = 129 needs 256.
TEST(Pwbox, RoundTripsAndSizes) {
  struct row {
    const char *name;
    size_t secret_len;
    unsigned flags;
    size_t data_len;
  } rows[] = {
      {"empty", 0, 0, 128},
      {"fills_one_block", 124, 0, 128},
      {"spills_into_second", 125, 0, 256},
      {"ed25519_secret_pbkdf2", 64, S2K_FLAG_USE_PBKDF2, 128},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string secret(r.secret_len, '\0');
    for (size_t i = 0; i < secret.size(); ++i)
      secret[i] = char(i * 13 + 5);
    const box bx = seal(secret, "hunter2", r.flags);
    const size_t header = r.flags ? 18 : 10;
    // The fixed 57 bytes are 8 of magic, 1 of header length, 16 of IV and 32 of MAC. An empty
    // secret thus gives 10 + 128 + 57 = 195 bytes.
    EXPECT_EQ(header + r.data_len + 57, bx.b.size());
    EXPECT_EQ(0, memcmp(bx.b.data(), "VEKBOX00", 8));
    EXPECT_EQ(header, bx.b[8]);
    // A starting value that matches no row proves that opening replaces the string, even when the
    // secret is empty.
    std::string opened = "junk";
    ASSERT_EQ(0, open_box(bx.b, "hunter2", &opened));
    EXPECT_EQ(secret, opened);
  }
}

TEST(Pwbox, Rejections) {
  const box bx = seal("the secret", "pass");
  std::string out;
  EXPECT_EQ(UNPWBOX_BAD_SECRET, open_box(bx.b, "Pass", &out));

  // Any altered byte before the MAC, and any altered MAC byte.
  for (size_t i = 0; i < bx.b.size(); ++i) {
    bytes altered = bx.b;
    altered[i] ^= 0x01;
    const int r = open_box(altered, "pass", &out);
    // From byte 10 on the box still parses, but the MAC no longer fits. Byte 18, for example, is
    // the count byte: 0x60 becomes 0x61, so 17 << 12 = 69632 bytes are hashed and other keys
    // result.
    if (i <= 9) {
      // Magic, header length or type byte: no longer a parseable box, or a
      // specifier of the wrong length for its type.
      EXPECT_EQ(UNPWBOX_CORRUPTED, r) << "byte " << i;
    } else {
      EXPECT_EQ(UNPWBOX_BAD_SECRET, r) << "byte " << i;
    }
  }

  bytes cut = bx.b;
  cut.pop_back();
  // The MAC is taken from the last 32 bytes, so a box one byte short still parses, with 127 data
  // bytes and a shifted MAC. That is why the result is a bad secret and not corruption.
  EXPECT_EQ(UNPWBOX_BAD_SECRET, open_box(cut, "pass", &out));

  // Shorter than its header, IV and MAC together.
  bytes tiny(bx.b.begin(), bx.b.begin() + 9 + 10 + 16 + 31);
  // These 66 bytes are one short of the 67 that a box with no data would take.
  EXPECT_EQ(UNPWBOX_CORRUPTED, open_box(tiny, "pass", &out));
  EXPECT_EQ(UNPWBOX_CORRUPTED, open_box(bytes(), "pass", &out));

  bytes bad_magic = bx.b;
  bad_magic[0] = 'W';
  EXPECT_EQ(UNPWBOX_CORRUPTED, open_box(bad_magic, "pass", &out));
  pwbox_encoded_t *rec = nullptr;
  // The parser answers -1 for content it rejects and -2 for input that ends too early; in both
  // cases the caller's pointer stays null.
  EXPECT_EQ(-1, pwbox_encoded_parse(&rec, bad_magic.data(), bad_magic.size()));
  EXPECT_EQ(nullptr, rec);
}

// A box may ask PBKDF2 for up to 2^31 iterations; the reader refuses more
// than 2^20 before doing any of that work, and says why.
TEST(Pwbox, ReaderCapsTheWorkFactor) {
  const box bx = seal("the secret", "pass", S2K_FLAG_USE_PBKDF2);
  constexpr size_t kLog2At = 8 + 1 + 17;  // magic, length, type and salt
  // Confirms that the offset, 26, really hits the exponent before the loop overwrites it.
  ASSERT_EQ(17, bx.b[kLog2At]);
  // 21 is the first exponent over the cap and 31 the largest that PBKDF2 specifiers allow.
  for (uint8_t log2 : {21, 30, 31}) {
    SCOPED_TRACE(int(log2));
    log_capture logs;
    bytes costly = bx.b;
    costly[kLog2At] = log2;
    std::string out;
    // Changing the exponent also spoils the MAC, which alone would give UNPWBOX_BAD_SECRET. This
    // code therefore shows that the cap acted first.
    EXPECT_EQ(UNPWBOX_CORRUPTED, open_box(costly, "pass", &out));
    EXPECT_TRUE(logs.has(LOG_WARN, "Password box asks for 2^" +
                                       std::to_string(log2) +
                                       " PBKDF2 iterations; at most 2^20 "
                                       "are accepted."));
  }
}

TEST(Pwbox, RecordParseAndChecks) {
  const box bx = seal("abc", "pass");
  pwbox_encoded_t *rec = nullptr;
  ASSERT_EQ(ssize_t(bx.b.size()),
            pwbox_encoded_parse(&rec, bx.b.data(), bx.b.size()));
  EXPECT_EQ(10u, pwbox_encoded_getlen_skey_header(rec));
  EXPECT_EQ(128u, pwbox_encoded_getlen_data(rec));
  EXPECT_EQ(0, memcmp(pwbox_encoded_getconstarray_hmac(rec),
                      bx.b.data() + bx.b.size() - 32, 32));
  EXPECT_EQ(nullptr, pwbox_encoded_check(rec));

  // Truncation at each field gives -2.
  for (size_t len : {size_t(3), size_t(7), size_t(8), size_t(12),
                     size_t(19 + 15), size_t(19 + 16 + 31)}) {
    // The lengths end inside the magic, before the header length, inside the header, one byte
    // short of the IV's end (34) and one byte short of a whole MAC (66).
    SCOPED_TRACE(len);
    pwbox_encoded_t *r2 = nullptr;
    EXPECT_EQ(-2, pwbox_encoded_parse(&r2, bx.b.data(), len));
    EXPECT_EQ(nullptr, r2);
  }

  // A refused value leaves an error mark on the record, which the check reports until it is
  // cleared.
  EXPECT_EQ(-1, pwbox_encoded_set_fixedbytes0(rec, 0));
  EXPECT_STREQ("A set function failed on this object",
               pwbox_encoded_check(rec));
  EXPECT_EQ(1, pwbox_encoded_clear_errors(rec));
  // Only the length field changes; the array still holds 10 bytes, so the record cannot be
  // encoded.
  pwbox_encoded_set_header_len(rec, 11);
  EXPECT_STREQ("Length mismatch for skey_header", pwbox_encoded_check(rec));
  EXPECT_EQ(-1, pwbox_encoded_encoded_len(rec));
  // The header length is stored in one byte, so 255 is the largest size it can express.
  EXPECT_EQ(-1, pwbox_encoded_setlen_skey_header(rec, 256));
  pwbox_encoded_free(rec);
  EXPECT_STREQ("Object was NULL", pwbox_encoded_check(nullptr));
}

}  // namespace
