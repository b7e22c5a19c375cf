/*
 * Derives keys from passphrases and checks passphrases against stored records, where a record is a
 * specifier followed by the key derived under it. A specifier carries a type byte, a salt and a
 * work factor; the RFC 2440 kind also has an older form without the type byte, told apart purely
 * by length. secret_to_key_new builds a random specifier and appends the derived key, and
 * secret_to_key_check splits such a record, derives again and compares. Both rely on
 * secret_to_key_derivekey to validate lengths and choose the algorithm. Scrypt records are
 * recognised, but deriving from them returns an error.
 */
#include "lib/crypt_ops/crypto_s2k.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_hkdf.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

constexpr size_t kSaltLenRfc2440 = 8;
constexpr size_t kSaltLenPbkdf2 = 16;
constexpr size_t kS2kKeyLen = DIGEST_LEN;  // stored keys are 20 bytes
constexpr size_t kScryptParamLen = 18;
// The longest stored key of any type, so it also sizes the scratch buffer in secret_to_key_check.
constexpr size_t kScryptKeyLen = 32;
// Work factors of fresh specifiers: 65536 bytes of SHA-1 input, and 2^17
// PBKDF2 iterations.
constexpr uint8_t kRfc2440CountByte = 96;
constexpr uint8_t kPbkdf2Log2Iterations = 17;
constexpr uint8_t kMaxLog2Iterations = 31;
// Marks the HKDF expansion of an RFC 2440 digest beyond 20 bytes.
constexpr char kExpandLabel[] = "EXPAND";
static_assert(sizeof(kExpandLabel) - 1 == 6);

// Parameter bytes (without the type byte) of TYPE; 0 for unknown types.
size_t param_len(uint8_t type) {
  // Zero doubles as the mark of an unknown type, so a new type needs a nonzero length here as well
  // as a case in derive_typed.
  switch (type) {
    case S2K_TYPE_RFC2440: return S2K_RFC2440_SPECIFIER_LEN;
    case S2K_TYPE_PBKDF2: return kSaltLenPbkdf2 + 1;
    case S2K_TYPE_SCRYPT: return kScryptParamLen;
    default: return 0;
  }
}

// Unknown types fall into the 20-byte case, so the type must be checked with param_len first.
size_t key_len(uint8_t type) {
  return type == S2K_TYPE_SCRYPT ? kScryptKeyLen : kS2kKeyLen;
}

// PBKDF2-HMAC-SHA1 with the 16-byte salt and 2^log2 iterations in PARAMS.
int derive_pbkdf2(uint8_t *key_out, size_t key_out_len, const uint8_t *params,
                  const char *secret, size_t secret_len) {
  if (secret_len > INT32_MAX)
    return S2K_BAD_LEN;
  const uint8_t log2_iters = params[kSaltLenPbkdf2];
  // Tested before the shift, which would be undefined for 64 or more. A byte of 30 is the highest
  // that runs, 31 gives S2K_FAILED and 32 gives S2K_BAD_PARAMS.
  if (log2_iters > kMaxLog2Iterations)
    return S2K_BAD_PARAMS;
  // 2^31 does not fit the library's iteration count.
  const uint64_t iterations = uint64_t(1) << log2_iters;
  if (iterations > uint64_t(INT_MAX))
    return S2K_FAILED;
  const int ok = PKCS5_PBKDF2_HMAC_SHA1(
      secret, int(secret_len), params, int(kSaltLenPbkdf2), int(iterations),
      int(key_out_len), key_out);
  return ok ? S2K_OKAY : S2K_FAILED;
}

// Derivation behind the PARAMS of a specifier of known TYPE.
int derive_typed(uint8_t *key_out, size_t key_out_len, uint8_t type,
                 const uint8_t *params, const char *secret,
                 size_t secret_len) {
  switch (type) {
    case S2K_TYPE_RFC2440:
      secret_to_key_rfc2440(reinterpret_cast<char *>(key_out), key_out_len,
                            secret, secret_len,
                            reinterpret_cast<const char *>(params));
      return S2K_OKAY;
    case S2K_TYPE_PBKDF2:
      return derive_pbkdf2(key_out, key_out_len, params, secret, secret_len);
    case S2K_TYPE_SCRYPT:
      return S2K_NO_SCRYPT_SUPPORT;
    default:
      return S2K_BAD_ALGORITHM;
  }
}

}  // namespace

// Takes the 9 bytes of salt and count without a type byte. It reports no errors, so callers must
// have checked the specifier's length.
void secret_to_key_rfc2440(char *key_out, size_t key_out_len,
                           const char *secret, size_t secret_len,
                           const char *s2k_specifier) {
  vek_assert(key_out_len < SIZE_T_CEILING);
  vek_assert(secret_len < SIZE_T_CEILING - kSaltLenRfc2440);
  const uint8_t c = uint8_t(s2k_specifier[kSaltLenRfc2440]);
  // The low four bits are a mantissa and the high four an exponent. For 96 (0x60) this is 16 << 12
  // = 65536; the range runs from 16 << 6 = 1024 to 31 << 21 = 65011712.
  size_t count = size_t(16 + (c & 15)) << ((c >> 4) + 6);
  // T = salt | secret, hashed over and over until COUNT bytes are used.
  const size_t tmplen = kSaltLenRfc2440 + secret_len;
  char *tmp = static_cast<char *>(vek_malloc(tmplen));
  memcpy(tmp, s2k_specifier, kSaltLenRfc2440);
  if (secret_len)
    memcpy(tmp + kSaltLenRfc2440, secret, secret_len);
  crypto_digest_t *d = crypto_digest_new();
  while (count) {
    // The last round may be partial. A 12-byte secret makes a 20-byte T, so 65536 bytes are 3276
    // whole rounds and then 16 bytes.
    const size_t n = count >= tmplen ? tmplen : count;
    crypto_digest_add_bytes(d, tmp, n);
    count -= n;
  }
  char buf[DIGEST_LEN];
  crypto_digest_get_digest(d, buf, sizeof(buf));
  // Up to 20 bytes are a prefix of the digest. Longer keys come wholly from HKDF, so they do not
  // begin with the shorter key for the same secret.
  if (key_out_len <= sizeof(buf)) {
    memcpy(key_out, buf, key_out_len);
  } else {
    crypto_expand_key_material_rfc5869_sha256(
        reinterpret_cast<const uint8_t *>(buf), DIGEST_LEN,
        reinterpret_cast<const uint8_t *>(s2k_specifier), kSaltLenRfc2440,
        reinterpret_cast<const uint8_t *>(kExpandLabel),
        sizeof(kExpandLabel) - 1, reinterpret_cast<uint8_t *>(key_out),
        key_out_len);
  }
  memwipe(tmp, 0, tmplen);
  memwipe(buf, 0, sizeof(buf));
  vek_free(tmp);
  crypto_digest_free(d);
}

int secret_to_key_derivekey(uint8_t *key_out, size_t key_out_len,
                            const uint8_t *spec, size_t spec_len,
                            const char *secret, size_t secret_len) {
  // Must come before the type byte is read, because the first byte of this form is random salt.
  // Typed specifiers are 10, 18 or 19 bytes long, so the length is unambiguous.
  if (spec_len == S2K_RFC2440_SPECIFIER_LEN) {
    if (key_out_len > INT32_MAX)
      return S2K_BAD_LEN;
    return derive_typed(key_out, key_out_len, S2K_TYPE_RFC2440, spec, secret,
                        secret_len);
  }
  if (spec_len == 0)
    return S2K_BAD_LEN;
  const uint8_t type = spec[0];
  const size_t plen = param_len(type);
  if (plen == 0)
    return S2K_BAD_ALGORITHM;
  // The length must match exactly, which keeps the derivations from reading past the specifier.
  if (spec_len != plen + 1 || key_out_len > INT32_MAX)
    return S2K_BAD_LEN;
  return derive_typed(key_out, key_out_len, type, spec + 1, secret,
                      secret_len);
}

// Returns the number of bytes written or a negative code. Without the PBKDF2 flag the type is RFC
// 2440, and the type byte is always written.
int secret_to_key_make_specifier(uint8_t *buf, size_t buf_len,
                                 unsigned flags) {
  const uint8_t type =
      (flags & S2K_FLAG_USE_PBKDF2) ? S2K_TYPE_PBKDF2 : S2K_TYPE_RFC2440;
  const size_t plen = param_len(type);
  // The specifier takes plen + 1 bytes, so a buffer of exactly plen is too small.
  if (plen >= buf_len)
    return S2K_TRUNCATED;
  buf[0] = type;
  // Fills the work factor's byte with random data too, so the real value has to be stored
  // afterwards.
  crypto_rand(reinterpret_cast<char *>(buf + 1), plen);
  buf[plen] = type == S2K_TYPE_PBKDF2 ? kPbkdf2Log2Iterations
                                      : kRfc2440CountByte;
  return int(plen + 1);
}

int secret_to_key_new(uint8_t *buf, size_t buf_len, size_t *len_out,
                      const char *secret, size_t secret_len, unsigned flags) {
  const int spec_len = secret_to_key_make_specifier(buf, buf_len, flags);
  if (spec_len < 0)
    return spec_len;
  // 10 + 20 = 30 bytes for RFC 2440 and 18 + 20 = 38 for PBKDF2. If this fails the specifier is
  // already in buf, so only *len_out shows a complete record.
  const size_t total = size_t(spec_len) + kS2kKeyLen;
  if (total > buf_len)
    return S2K_TRUNCATED;
  const int r = secret_to_key_derivekey(buf + spec_len, kS2kKeyLen, buf,
                                        size_t(spec_len), secret, secret_len);
  if (r < 0)
    return r;
  *len_out = total;
  return S2K_OKAY;
}

int secret_to_key_check(const uint8_t *spec_and_key, size_t spec_and_key_len,
                        const char *secret, size_t secret_len) {
  if (spec_and_key_len == 0)
    return S2K_BAD_LEN;
  size_t spec_len;
  // The old form is 29 bytes in all, while typed records are 30, 38 or 51, so a random first salt
  // byte is never taken for a type.
  if (spec_and_key_len == S2K_RFC2440_SPECIFIER_LEN + kS2kKeyLen) {
    spec_len = S2K_RFC2440_SPECIFIER_LEN;  // legacy: no type byte
  } else {
    const uint8_t type = spec_and_key[0];
    if (param_len(type) == 0)
      return S2K_BAD_ALGORITHM;
    spec_len = 1 + param_len(type);
    // The exact match limits stored_len to 20 or 32, so it always fits in derived.
    if (spec_and_key_len != spec_len + key_len(type))
      return S2K_BAD_LEN;
  }
  const size_t stored_len = spec_and_key_len - spec_len;
  uint8_t derived[kScryptKeyLen];
  int r = secret_to_key_derivekey(derived, stored_len, spec_and_key, spec_len,
                                  secret, secret_len);
  // A wrong passphrase gives S2K_BAD_SECRET, while derivation errors are passed on unchanged, so
  // callers can tell the two apart.
  if (r == S2K_OKAY)
    r = vek_memeq(derived, spec_and_key + spec_len, stored_len)
            ? S2K_OKAY
            : S2K_BAD_SECRET;
  memwipe(derived, 0, sizeof(derived));
  return r;
}
