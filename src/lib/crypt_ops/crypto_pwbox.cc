// Sealing and opening password boxes.
#include "lib/crypt_ops/crypto_pwbox.h"

#include <cstring>

#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_s2k.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "quenlet/pwbox.h"

namespace {

// Key bytes 0-15 encrypt (AES-128), 16-47 authenticate (HMAC-SHA256).
constexpr size_t kKeysLen = CIPHER_KEY_LEN + DIGEST256_LEN;
// Size of the big-endian plaintext length placed in front of the plaintext and encrypted with it.
constexpr size_t kLengthPrefix = 4;
// Padding to multiples of this hides the exact plaintext length; the size of a box shows only
// which 128-byte step it falls in.
constexpr size_t kPadQuantum = 128;
// The most PBKDF2 work a box may ask of its reader: 2^20 iterations, eight
// times what crypto_pwbox writes, about a second at most. A box asking for
// more (up to 2^31) would hold the reader for minutes.
constexpr uint8_t kMaxLog2Pbkdf2Iterations = 20;
// A PBKDF2 specifier: type byte, 16 bytes of salt, log2 of the iterations.
constexpr size_t kPbkdf2SpecLen = 18;

const char *cc(const uint8_t *p) { return reinterpret_cast<const char *>(p); }
char *cc(uint8_t *p) { return reinterpret_cast<char *>(p); }

// The box's keys, wiped when they go out of scope.
struct pwbox_keys {
  uint8_t bytes[kKeysLen];
  // Being a destructor, this also covers the paths where filling, sealing or opening fails.
  ~pwbox_keys() { memwipe(bytes, 0, sizeof(bytes)); }
  const char *aes_key() const { return cc(bytes); }
  const char *mac_key() const { return cc(bytes) + CIPHER_KEY_LEN; }
};

// The MAC covers the whole encoded box except its last 32 bytes, which hold the MAC itself.
// box_len must be at least DIGEST256_LEN, or the subtraction wraps.
void pwbox_hmac(uint8_t *mac_out, const pwbox_keys &keys, const uint8_t *box,
                size_t box_len) {
  crypto_hmac_sha256(cc(mac_out), keys.mac_key(), DIGEST256_LEN, cc(box),
                     box_len - DIGEST256_LEN);
}

// Specifier, IV and encrypted padded plaintext into ENC; keys into KEYS.
int pwbox_fill(pwbox_encoded_t *enc, pwbox_keys *keys, const uint8_t *input,
               size_t input_len, const char *secret, size_t secret_len,
               unsigned s2k_flags) {
  // The header is first sized for the longest specifier so that one can be written in place, then
  // cut to the length really used. spec still points into this array when the keys are derived
  // below, so nothing in between may move it.
  pwbox_encoded_setlen_skey_header(enc, S2K_MAXLEN);
  uint8_t *spec = pwbox_encoded_getarray_skey_header(enc);
  const int spec_len =
      secret_to_key_make_specifier(spec, S2K_MAXLEN, s2k_flags);
  if (BUG(spec_len < 0 || spec_len > S2K_MAXLEN))
    return -1;
  pwbox_encoded_setlen_skey_header(enc, size_t(spec_len));
  pwbox_encoded_set_header_len(enc, uint8_t(spec_len));
  crypto_rand(cc(pwbox_encoded_getarray_iv(enc)), CIPHER_IV_LEN);

  // The length travels in 32 bits.
  if (input_len > UINT32_MAX - kLengthPrefix)
    return -1;
  // Rounds prefix plus input up to a multiple of 128. An input of 100 bytes gives 231 / 128 = 1,
  // so 128 bytes; 124 still fits in 128, while 125 needs 256. An empty input also takes 128.
  const size_t padded = (input_len + kLengthPrefix + kPadQuantum - 1) /
                        kPadQuantum * kPadQuantum;
  if (pwbox_encoded_setlen_data(enc, padded) < 0)
    return -1;
  uint8_t *data = pwbox_encoded_getarray_data(enc);
  // Most significant byte first: a length of 300 is stored as 0, 0, 1, 44. pwbox_open reads it
  // back in the same order.
  for (size_t i = 0; i < kLengthPrefix; ++i)
    data[i] = uint8_t(input_len >> (8 * (kLengthPrefix - 1 - i)));
  if (input_len)
    memcpy(data + kLengthPrefix, input, input_len);

  // The specifier travels in the box, so crypto_unpwbox can derive the same keys from it and the
  // secret.
  const int s2k_rv = secret_to_key_derivekey(keys->bytes, kKeysLen, spec,
                                             size_t(spec_len), secret,
                                             secret_len);
  if (BUG(s2k_rv < 0))
    return -1;
  crypto_cipher_t *cipher = crypto_cipher_new_with_iv(
      keys->aes_key(), cc(pwbox_encoded_getconstarray_iv(enc)));
  crypto_cipher_crypt_inplace(cipher, cc(data), padded);
  crypto_cipher_free(cipher);
  return 0;
}

// The encoded box of ENC with its MAC, in a new buffer.
int pwbox_seal(const pwbox_encoded_t *enc, const pwbox_keys &keys,
               uint8_t **out, size_t *outlen_out) {
  const ssize_t result_len = pwbox_encoded_encoded_len(enc);
  if (BUG(result_len < 0))
    return -1;
  auto *result = static_cast<uint8_t *>(vek_malloc(size_t(result_len)));
  // Encoding has to come before the MAC, which is computed over the encoded bytes and then written
  // over the last 32 of them.
  const ssize_t enc_len = pwbox_encoded_encode(result, size_t(result_len), enc);
  if (BUG(enc_len < 0)) {
    vek_free(result);
    return -1;
  }
  vek_assert(enc_len == result_len);
  pwbox_hmac(result + result_len - DIGEST256_LEN, keys, result,
             size_t(result_len));
  *out = result;
  *outlen_out = size_t(result_len);
  return 0;
}

// The secret inside the parsed box ENC, decrypted with KEYS.
int pwbox_open(pwbox_encoded_t *enc, const pwbox_keys &keys, uint8_t **out,
               size_t *outlen_out) {
  const size_t data_len = pwbox_encoded_getlen_data(enc);
  const uint8_t *data = pwbox_encoded_getconstarray_data(enc);
  // Too short to hold even the length prefix; this check also keeps the subtraction further down
  // from wrapping.
  if (data_len < kLengthPrefix)
    return UNPWBOX_CORRUPTED;
  crypto_cipher_t *cipher = crypto_cipher_new_with_iv(
      keys.aes_key(), cc(pwbox_encoded_getconstarray_iv(enc)));
  uint8_t prefix[kLengthPrefix];
  // The prefix is decrypted alone to learn the length. The cipher then stands at keystream byte 4,
  // so the second decryption continues from there and the two must stay in this order.
  crypto_cipher_decrypt(cipher, cc(prefix), cc(data), kLengthPrefix);
  const size_t len = size_t(prefix[0]) << 24 | size_t(prefix[1]) << 16 |
                     size_t(prefix[2]) << 8 | prefix[3];
  int result = UNPWBOX_CORRUPTED;
  // Compared by subtraction because len + 4 could overflow where size_t has 32 bits. With 128
  // bytes of data, len may be at most 124; the bytes after it are padding and are never decrypted.
  if (data_len - kLengthPrefix >= len) {
    // An empty secret still gets a one-byte buffer, so success hands the caller an allocation to
    // free even when the length is 0.
    auto *secret = static_cast<uint8_t *>(vek_malloc_zero(len ? len : 1));
    crypto_cipher_decrypt(cipher, cc(secret), cc(data) + kLengthPrefix, len);
    *out = secret;
    *outlen_out = len;
    result = UNPWBOX_OKAY;
  }
  crypto_cipher_free(cipher);
  memwipe(prefix, 0, sizeof(prefix));
  return result;
}

// False, with a warning, when SPEC asks for more work than a box may.
bool work_factor_acceptable(const uint8_t *spec, size_t spec_len) {
  // Only PBKDF2 specifiers of the expected length are judged here. Others pass, and
  // secret_to_key_derivekey decides about them.
  if (spec_len != kPbkdf2SpecLen || spec[0] != S2K_TYPE_PBKDF2)
    return true;
  const uint8_t log2_iters = spec[kPbkdf2SpecLen - 1];
  if (log2_iters <= kMaxLog2Pbkdf2Iterations)
    return true;
  log_warn(LD_CRYPTO,
           "Password box asks for 2^%u PBKDF2 iterations; at most 2^%u are "
           "accepted.",
           unsigned(log2_iters), unsigned(kMaxLog2Pbkdf2Iterations));
  return false;
}

}  // namespace

int crypto_pwbox(uint8_t **out, size_t *outlen_out, const uint8_t *input,
                 size_t input_len, const char *secret, size_t secret_len,
                 unsigned s2k_flags) {
  vek_assert(out && outlen_out);
  pwbox_encoded_t *enc = pwbox_encoded_new();
  pwbox_keys keys;
  int r = pwbox_fill(enc, &keys, input, input_len, secret, secret_len,
                     s2k_flags);
  // Sealing needs the keys and the encrypted data that filling produced. On failure neither out
  // nor outlen_out is written.
  if (r == 0)
    r = pwbox_seal(enc, keys, out, outlen_out);
  pwbox_encoded_free(enc);
  return r;
}

int crypto_unpwbox(uint8_t **out, size_t *outlen_out, const uint8_t *inp,
                   size_t input_len, const char *secret, size_t secret_len) {
  vek_assert(out && outlen_out);
  vek_assert(input_len < SIZE_T_CEILING);
  pwbox_encoded_t *enc = nullptr;
  const ssize_t parsed = pwbox_encoded_parse(&enc, inp, input_len);
  // The parse must use up the whole input. The MAC is computed over inp up to its last 32 bytes,
  // which match the parsed MAC field only when nothing trails the box.
  if (parsed < 0 || size_t(parsed) != input_len) {
    pwbox_encoded_free(enc);
    return UNPWBOX_CORRUPTED;
  }
  pwbox_keys keys;
  int r = UNPWBOX_CORRUPTED;
  const uint8_t *spec = pwbox_encoded_getconstarray_skey_header(enc);
  const size_t spec_len = pwbox_encoded_getlen_skey_header(enc);
  // The work limit is tested before the derivation because the derivation is the expensive step.
  // It cannot wait for the MAC check, since the MAC key itself comes out of the derivation.
  if (work_factor_acceptable(spec, spec_len) &&
      secret_to_key_derivekey(keys.bytes, kKeysLen, spec, spec_len, secret,
                              secret_len) >= 0) {
    uint8_t mac[DIGEST256_LEN];
    pwbox_hmac(mac, keys, inp, input_len);
    // A wrong secret gives a different MAC key, and an altered box gives a different MAC, so both
    // end as UNPWBOX_BAD_SECRET. Nothing is decrypted until the MAC matches.
    if (vek_memneq(mac, pwbox_encoded_getconstarray_hmac(enc), sizeof(mac)))
      r = UNPWBOX_BAD_SECRET;
    else
      r = pwbox_open(enc, keys, out, outlen_out);
    memwipe(mac, 0, sizeof(mac));
  }
  pwbox_encoded_free(enc);
  return r;
}
