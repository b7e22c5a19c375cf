// RSA encryption (OAEP), PKCS#1 v1.5 signatures over bare digests, and the
// obsolete hybrid scheme of the legacy onion handshake.
#include <openssl/rsa.h>

#include <cstring>

#include "lib/crypt_ops/byte_ptr.h"
#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_openssl_mgt.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_rsa_st.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// The common contract of the four primitives.
void check_rsa_args(const crypto_pk_t *env, const char *from, size_t fromlen,
                    const char *to, size_t tolen) {
  // These hold for callers to keep, not for outside input: a broken one is a programming error, so
  // it asserts instead of returning -1.
  vek_assert(env && env->key);
  vek_assert(from && to);
  // Keeps the int(fromlen) casts in the callers from overflowing to a negative length.
  vek_assert(fromlen < INT32_MAX);
  // The bound is the modulus size, not fromlen, because an RSA operation can write a whole block
  // whatever the input length. A 1024-bit key needs 128 bytes of room even for a 20-byte digest.
  vek_assert(tolen >= crypto_pk_keysize(env));
}

}  // namespace

int crypto_get_rsa_padding_overhead(int padding) {
  vek_assert(padding == PK_OAEP_PADDING);
  return int(PK_OAEP_PADDING_OVERHEAD);
}

// Maps the program's padding constant to OpenSSL's. A padding mode added here also needs its
// overhead in crypto_get_rsa_padding_overhead, since the hybrid scheme sizes its blocks by that
// overhead.
int crypto_get_rsa_padding(int padding) {
  vek_assert(padding == PK_OAEP_PADDING);
  return RSA_PKCS1_OAEP_PADDING;
}

// Returns the ciphertext length, which is the modulus size, or -1. OAEP draws random bytes, so
// equal inputs give different outputs, and an input longer than the modulus less the padding
// overhead fails.
int crypto_pk_public_encrypt(crypto_pk_t *env, char *to, size_t tolen,
                             const char *from, size_t fromlen, int padding) {
  check_rsa_args(env, from, fromlen, to, tolen);
  const int r = RSA_public_encrypt(int(fromlen), byte_ptr(from), byte_ptr(to),
                                   env->key, crypto_get_rsa_padding(padding));
  if (r < 0) {
    crypto_openssl_log_errors(LOG_WARN, "performing RSA encryption");
    return -1;
  }
  return r;
}

int crypto_pk_private_decrypt(crypto_pk_t *env, char *to, size_t tolen,
                              const char *from, size_t fromlen, int padding,
                              int warnOnFailure) {
  check_rsa_args(env, from, fromlen, to, tolen);
  // A public-only key is an ordinary failure here, unlike the asserted conditions above, and it
  // leaves no log message.
  if (!crypto_pk_key_is_private(env))
    return -1;
  const int r = RSA_private_decrypt(int(fromlen), byte_ptr(from), byte_ptr(to),
                                    env->key, crypto_get_rsa_padding(padding));
  // Only a negative value is failure: OAEP can carry an empty message, so a length of 0 is a valid
  // result.
  if (r < 0) {
    crypto_openssl_log_errors(warnOnFailure ? LOG_WARN : LOG_DEBUG,
                              "performing RSA decryption");
    return -1;
  }
  return r;
}

// Recovers the bytes that were signed and returns their length. Success only means that the
// padding was well formed; the caller still has to compare length and contents with what it
// expects.
int crypto_pk_public_checksig(const crypto_pk_t *env, char *to, size_t tolen,
                              const char *from, size_t fromlen) {
  // Signatures come from peers and documents; one of no bytes is simply
  // not a valid signature.
  if (!from || fromlen == 0) {
    log_info(LD_CRYPTO, "checking RSA signature: the signature is empty");
    return -1;
  }
  // Must follow the empty test, because it asserts that from is not null.
  check_rsa_args(env, from, fromlen, to, tolen);
  const int r = RSA_public_decrypt(int(fromlen), byte_ptr(from), byte_ptr(to),
                                   env->key, RSA_PKCS1_PADDING);
  if (r < 0) {
    crypto_openssl_log_errors(LOG_INFO, "checking RSA signature");
    return -1;
  }
  return r;
}

// Pads and signs the bytes exactly as given, with no hashing and no digest identifier in front.
// PKCS#1 v1.5 padding takes at least 11 bytes, so a 128-byte modulus accepts at most 117 bytes of
// input.
int crypto_pk_private_sign(const crypto_pk_t *env, char *to, size_t tolen,
                           const char *from, size_t fromlen) {
  check_rsa_args(env, from, fromlen, to, tolen);
  if (!crypto_pk_key_is_private(env))
    return -1;
  const int r = RSA_private_encrypt(int(fromlen), byte_ptr(from), byte_ptr(to),
                                    env->key, RSA_PKCS1_PADDING);
  if (r < 0) {
    crypto_openssl_log_errors(LOG_WARN, "generating RSA signature");
    return -1;
  }
  return r;
}

// Hashes the data and signs only the digest, so the input may be longer than the modulus.
// crypto_pk_public_checksig_digest is the matching check.
int crypto_pk_private_sign_digest(crypto_pk_t *env, char *to, size_t tolen,
                                  const char *from, size_t fromlen) {
  char digest[DIGEST_LEN];
  if (crypto_digest(digest, from, fromlen) < 0)
    return -1;
  const int r = crypto_pk_private_sign(env, to, tolen, digest, DIGEST_LEN);
  memwipe(digest, 0, sizeof(digest));
  return r;
}

// Returns 0 only if the signature opens to exactly DIGEST_LEN bytes that equal the digest of data;
// every other outcome is -1.
int crypto_pk_public_checksig_digest(crypto_pk_t *env, const char *data,
                                     size_t datalen, const char *sig,
                                     size_t siglen) {
  vek_assert(env && env->key);
  vek_assert(data);
  vek_assert(datalen < SIZE_T_CEILING && siglen < SIZE_T_CEILING);
  if (!sig || siglen == 0) {
    log_warn(LD_CRYPTO, "Invalid signature");
    return -1;
  }
  char digest[DIGEST_LEN];
  if (crypto_digest(digest, data, datalen) < 0) {
    log_warn(LD_BUG, "couldn't compute digest");
    return -1;
  }
  // Sized to the modulus although only a digest is expected, since crypto_pk_public_checksig
  // asserts that much room.
  const size_t buflen = crypto_pk_keysize(env);
  char *buf = static_cast<char *>(vek_malloc(buflen));
  const int r = crypto_pk_public_checksig(env, buf, buflen, sig, siglen);
  int result = -1;
  // The length test has to come first: after a failure or a shorter result, buf does not hold
  // DIGEST_LEN recovered bytes to compare.
  if (r != int(DIGEST_LEN))
    log_warn(LD_CRYPTO, "Invalid signature");
  else if (vek_memneq(buf, digest, DIGEST_LEN))
    log_warn(LD_CRYPTO, "Signature mismatched with digest.");
  else
    result = 0;
  vek_free(buf);
  return result;
}

namespace {

// AES-128-CTR under KEY with a zero IV over LEN bytes of FROM into TO.
// 0 or -1.
int zero_iv_ctr(const char *key, char *to, const char *from, size_t len) {
  // An empty tail succeeds without creating a cipher.
  if (len == 0)
    return 0;
  // With a fixed IV the keystream depends on the key alone, so a key must never serve two
  // messages. CTR mode is its own inverse, which is why the decrypting side calls this function
  // too.
  crypto_cipher_t *cipher = crypto_cipher_new(key);
  if (!cipher)
    return -1;
  crypto_cipher_encrypt(cipher, to, from, len);
  crypto_cipher_free(cipher);
  return 0;
}

}  // namespace

// Output is one RSA block holding the AES key and the start of the input, followed by the rest of
// the input under AES. Returns the total length or -1.
int crypto_pk_obsolete_public_hybrid_encrypt(crypto_pk_t *env, char *to,
                                             size_t tolen, const char *from,
                                             size_t fromlen, int padding,
                                             int force) {
  vek_assert(env && from && to);
  vek_assert(fromlen < SIZE_T_CEILING);
  vek_assert(padding == PK_OAEP_PADDING);
  const size_t overhead = PK_OAEP_PADDING_OVERHEAD;
  const size_t pkeylen = crypto_pk_keysize(env);
  // With a 128-byte modulus and 42 bytes of overhead, up to 86 bytes go out as plain RSA. That
  // output is one modulus long, which is how the decrypting side recognises it.
  if (!force && fromlen + overhead <= pkeylen)
    return crypto_pk_public_encrypt(env, to, tolen, from, fromlen, padding);
  // This is the exact hybrid output size. For 200 bytes, a 128-byte modulus, 42 bytes of overhead
  // and a 16-byte key, the block takes 70 input bytes, the tail is 130, and 128 + 130 = 200 + 42 +
  // 16 = 258.
  vek_assert(tolen >= fromlen + overhead + CIPHER_KEY_LEN);
  vek_assert(tolen >= pkeylen);
  // A forced input too short to fill the RSA block is a caller error.
  vek_assert(fromlen >= pkeylen - overhead - CIPHER_KEY_LEN);
  // The RSA block carries the AES key and as much input as fits.
  const size_t symlen = fromlen - (pkeylen - overhead - CIPHER_KEY_LEN);
  const size_t blocklen = pkeylen - overhead;
  char key[CIPHER_KEY_LEN];
  char *block = static_cast<char *>(vek_malloc(blocklen));
  // A fresh key for each message is what makes the zero IV in zero_iv_ctr acceptable.
  crypto_rand(key, sizeof(key));
  memcpy(block, key, CIPHER_KEY_LEN);
  memcpy(block + CIPHER_KEY_LEN, from, blocklen - CIPHER_KEY_LEN);
  int result = -1;
  const int outlen = crypto_pk_public_encrypt(env, to, tolen, block,
                                              blocklen, padding);
  // The tail is written straight after the RSA block, so it goes ahead only if that block has its
  // full length.
  if (outlen == int(pkeylen) &&
      zero_iv_ctr(key, to + outlen, from + blocklen - CIPHER_KEY_LEN,
                  symlen) == 0) {
    vek_assert(pkeylen + symlen < INT32_MAX);
    result = int(pkeylen + symlen);
  }
  // The block holds both the AES key and plaintext, so it is wiped on failure as well.
  memwipe(block, 0, blocklen);
  vek_free(block);
  memwipe(key, 0, sizeof(key));
  return result;
}

int crypto_pk_obsolete_private_hybrid_decrypt(crypto_pk_t *env, char *to,
                                              size_t tolen, const char *from,
                                              size_t fromlen, int padding,
                                              int warnOnFailure) {
  vek_assert(fromlen < SIZE_T_CEILING);
  const size_t pkeylen = crypto_pk_keysize(env);
  // Length alone selects the form: anything up to one modulus is plain RSA, anything longer is
  // hybrid.
  if (fromlen <= pkeylen)
    return crypto_pk_private_decrypt(env, to, tolen, from, fromlen, padding,
                                     warnOnFailure);
  // The RSA part is opened into a scratch buffer, because its first bytes are the AES key and must
  // not reach the caller's output.
  char *buf = static_cast<char *>(vek_malloc(pkeylen));
  int result = -1;
  const int outlen = crypto_pk_private_decrypt(env, buf, pkeylen, from,
                                               pkeylen, padding,
                                               warnOnFailure);
  if (outlen < 0) {
    log_fn(warnOnFailure ? LOG_WARN : LOG_DEBUG, LD_CRYPTO,
           "Error decrypting public-key data");
  } else if (outlen < int(CIPHER_KEY_LEN)) {
    log_fn(warnOnFailure ? LOG_WARN : LOG_INFO, LD_CRYPTO,
           "No room for a symmetric key");
  } else {
    // Continuing the 258-byte example: outlen is 86, so head is 70 and tail is 130, which gives
    // back 200 bytes.
    const size_t head = size_t(outlen) - CIPHER_KEY_LEN;
    const size_t tail = fromlen - pkeylen;
    // Split into two comparisons so that neither the subtraction nor a sum of the lengths can wrap
    // around.
    vek_assert(tolen >= head && tolen - head >= tail);
    memcpy(to, buf + CIPHER_KEY_LEN, head);
    if (zero_iv_ctr(buf, to + head, from + pkeylen, tail) == 0) {
      vek_assert(head + tail < INT32_MAX);
      result = int(head + tail);
    }
  }
  memwipe(buf, 0, pkeylen);
  vek_free(buf);
  return result;
}
