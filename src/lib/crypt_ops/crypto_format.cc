// Base64 text forms of digests, Ed25519 keys and signatures, and X25519
// public keys.
#include "lib/crypt_ops/crypto_format.h"

#include <cstring>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

// Larger than any text or value handled here.
constexpr size_t kScratch = 128;

// The unpadded base64 of LEN bytes: exactly EXPECTED_LEN characters and a
// NUL into OUT.
void encode_unpadded(char *out, const void *src, size_t len,
                     size_t expected_len) {
  // Encoding goes to scratch first, so a caller's buffer with room for just the expected text and
  // its NUL is written only once the length is confirmed.
  char buf[kScratch];
  const int n = base64_encode_nopad(buf, sizeof buf, src, len);
  // The expected length is the bit count divided by six, rounded up: 32 bytes are 256 bits, giving
  // 43 characters. Any other result means the length constants disagree, so it stops the program
  // instead of being returned.
  vek_assert(n >= 0 && size_t(n) == expected_len);
  memcpy(out, buf, expected_len + 1);
}

// 0 when TEXT decodes to exactly LEN bytes, which go to OUT; else -1 and
// OUT untouched.
int decode_exact(void *out, size_t len, const char *text) {
  uint8_t buf[kScratch];
  const int n = base64_decode(buf, sizeof buf, text, strlen(text));
  const int r = (n >= 0 && size_t(n) == len) ? 0 : -1;
  // Copying only on an exact count leaves the caller's old value intact when the text is bad, too
  // short or too long.
  if (r == 0) memcpy(out, buf, len);
  // The scratch is wiped on failure as well, since a rejected text may still have left decoded
  // bytes in it.
  memwipe(buf, 0, sizeof buf);
  return r;
}

}  // namespace

void digest_to_base64(char *d64, const char *digest) {
  encode_unpadded(d64, digest, DIGEST_LEN, BASE64_DIGEST_LEN);
}

int digest_from_base64(char *digest, const char *d64) {
  return decode_exact(digest, DIGEST_LEN, d64);
}

void digest256_to_base64(char *d64, const char *digest) {
  encode_unpadded(d64, digest, DIGEST256_LEN, BASE64_DIGEST256_LEN);
}

int digest256_from_base64(char *digest, const char *d64) {
  return decode_exact(digest, DIGEST256_LEN, d64);
}

void ed25519_public_to_base64(char *output,
                              const ed25519_public_key_t *pkey) {
  encode_unpadded(output, pkey->pubkey, ED25519_PUBKEY_LEN,
                  ED25519_BASE64_LEN);
}

int ed25519_public_from_base64(ed25519_public_key_t *pkey,
                               const char *input) {
  return decode_exact(pkey->pubkey, ED25519_PUBKEY_LEN, input);
}

void ed25519_signature_to_base64(char *output,
                                 const ed25519_signature_t *sig) {
  encode_unpadded(output, sig->sig, ED25519_SIG_LEN, ED25519_SIG_BASE64_LEN);
}

int ed25519_signature_from_base64(ed25519_signature_t *sig,
                                  const char *input) {
  // The decoder skips blanks and stops at "=", so the byte count alone would let several spellings
  // of one signature through. 64 bytes are 512 bits, hence 86 characters.
  if (strlen(input) != ED25519_SIG_BASE64_LEN) return -1;
  return decode_exact(sig->sig, ED25519_SIG_LEN, input);
}

void curve25519_public_to_base64(char *output,
                                 const curve25519_public_key_t *pkey,
                                 bool pad) {
  if (!pad) {
    encode_unpadded(output, pkey->public_key, CURVE25519_PUBKEY_LEN,
                    CURVE25519_BASE64_PADDED_LEN - 1);
    return;
  }
  char buf[kScratch];
  const int n = base64_encode(buf, sizeof buf, pkey->public_key,
                              CURVE25519_PUBKEY_LEN, 0);
  vek_assert(n >= 0 && size_t(n) == CURVE25519_BASE64_PADDED_LEN);
  // The extra byte is the NUL, so 45 bytes are written here against 44 in the unpadded branch.
  memcpy(output, buf, CURVE25519_BASE64_PADDED_LEN + 1);
}

int curve25519_public_from_base64(curve25519_public_key_t *pkey,
                                  const char *input) {
  const size_t len = strlen(input);
  // Length is only a first filter; the decoder must still produce exactly 32 bytes from either
  // form.
  if (len != CURVE25519_BASE64_PADDED_LEN &&
      len != CURVE25519_BASE64_PADDED_LEN - 1) {
    return -1;
  }
  return decode_exact(pkey->public_key, CURVE25519_PUBKEY_LEN, input);
}

const char *ed25519_fmt(const ed25519_public_key_t *pkey) {
  static char formatted[ED25519_BASE64_LEN + 1];
  // Returning the literal leaves the static buffer alone, so a text from an earlier call survives
  // a null argument.
  if (!pkey) return "<null>";
  if (ed25519_public_key_is_zero(pkey)) {
    static_assert(sizeof "<unset>" <= sizeof formatted);
    memcpy(formatted, "<unset>", sizeof "<unset>");
  } else {
    ed25519_public_to_base64(formatted, pkey);
  }
  return formatted;
}
