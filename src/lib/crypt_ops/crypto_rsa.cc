// RSA key objects: lifetime, generation, comparison, copies, fingerprints
// and the library handles of the TLS code.
#include "lib/crypt_ops/crypto_rsa.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_openssl_mgt.h"
#include "lib/crypt_ops/crypto_rsa_st.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

constexpr unsigned long kPublicExponent = 65537;

// Takes over RSA without copying it; the new object starts with one reference, and the last
// crypto_pk_free_ frees both.
crypto_pk_t *new_pk_holding(RSA *rsa) {
  auto *env = static_cast<crypto_pk_t *>(vek_malloc_zero(sizeof(crypto_pk_t)));
  env->refs = 1;
  env->key = rsa;
  return env;
}

// Calls FN(DER bytes, length) on a scratch DER public encoding of PK;
// returns -1 when encoding fails, else FN's result.
template <typename Fn>
int with_public_der(const crypto_pk_t *pk, Fn fn) {
  // Three times the modulus size leaves ample room: a 1024-bit key gets 384 bytes, while its DER
  // form with exponent 65537 takes 140.
  const size_t buflen = crypto_pk_keysize(pk) * 3;
  char *buf = static_cast<char *>(vek_malloc(buflen));
  const int len = crypto_pk_asn1_encode(pk, buf, buflen);
  const int result = len < 0 ? -1 : fn(buf, size_t(len));
  vek_free(buf);
  return result;
}

}  // namespace

// ENV takes ownership of KEY, which may be null to leave the object empty. The old key is freed
// here, so pointers to it must not be used afterwards.
void crypto_pk_set_key_(crypto_pk_t *env, RSA *key) {
  RSA_free(env->key);
  env->key = key;
}

crypto_pk_t *crypto_new_pk_from_openssl_rsa_(rsa_st *rsa) {
  vek_assert(rsa);
  return new_pk_holding(rsa);
}

rsa_st *crypto_pk_get_openssl_rsa_(crypto_pk_t *env) {
  vek_assert(env && env->key);
  return RSAPrivateKey_dup(env->key);
}

evp_pkey_st *crypto_pk_get_openssl_evp_pkey_(crypto_pk_t *env,
                                             int private_) {
  vek_assert(env && env->key);
  // The copy belongs to the new EVP_PKEY, so the result stays valid after ENV is freed.
  RSA *key = private_ ? RSAPrivateKey_dup(env->key)
                      : RSAPublicKey_dup(env->key);
  if (!key)
    return nullptr;
  EVP_PKEY *pkey = EVP_PKEY_new();
  // Assigning passes ownership of the RSA object only on success. On failure both objects are
  // still ours and are freed separately.
  if (!pkey || !EVP_PKEY_assign_RSA(pkey, key)) {
    EVP_PKEY_free(pkey);
    RSA_free(key);
    return nullptr;
  }
  return pkey;
}

crypto_pk_t *crypto_pk_new(void) {
  RSA *rsa = RSA_new();
  vek_assert(rsa);
  return new_pk_holding(rsa);
}

void crypto_pk_free_(crypto_pk_t *env) {
  if (!env)
    return;
  // Other holders remain, so the key stays. Only the drop that brings the count to zero reaches
  // the frees below.
  if (--env->refs > 0)
    return;
  vek_assert(env->refs == 0);
  RSA_free(env->key);
  vek_free(env);
}

crypto_pk_t *crypto_pk_dup_key(crypto_pk_t *env) {
  vek_assert(env && env->key);
  // A plain increment, not an atomic one, so it must not race with another duplicate or free of
  // the same object.
  ++env->refs;
  return env;
}

crypto_pk_t *crypto_pk_copy_full(crypto_pk_t *env) {
  vek_assert(env && env->key);
  // The private copy is made only when the private parts are present; a public key goes through
  // the public duplicate.
  const bool priv = crypto_pk_key_is_private(env);
  RSA *copy = priv ? RSAPrivateKey_dup(env->key) : RSAPublicKey_dup(env->key);
  if (!copy) {
    const char *kind = priv ? "private" : "public";
    log_err(LD_CRYPTO, "Unable to duplicate a %s key: openssl failed.", kind);
    crypto_openssl_log_errors(LOG_ERR, priv ? "Duplicating a private key"
                                            : "Duplicating a public key");
    vek_assert_nonfatal_once(copy != nullptr);
    return nullptr;
  }
  return new_pk_holding(copy);
}

int crypto_pk_generate_key_with_bits(crypto_pk_t *env, int bits) {
  vek_assert(env);
  // The old key goes first, so env->key can serve as the success flag below, and a failure leaves
  // no key behind.
  crypto_pk_set_key_(env, nullptr);
  BIGNUM *e = BN_new();
  RSA *r = nullptr;
  if (e && BN_set_word(e, kPublicExponent)) {
    r = RSA_new();
    if (r && RSA_generate_key_ex(r, bits, e, nullptr) == 1) {
      env->key = r;
      // ENV owns the key now. Clearing r turns the shared RSA_free below into a no-op, while on
      // failure that call releases the unfinished key.
      r = nullptr;
    }
  }
  RSA_free(r);
  BN_clear_free(e);
  if (!env->key) {
    crypto_openssl_log_errors(LOG_WARN, "generating RSA key");
    return -1;
  }
  return 0;
}

int crypto_pk_is_valid_private_key(const crypto_pk_t *env) {
  vek_assert(env);
  // A public-only key is an ordinary "no" and returns without logging; only a private key that
  // fails the library check logs errors.
  if (!crypto_pk_key_is_private(env))
    return 0;
  if (RSA_check_key(env->key) != 1) {
    crypto_openssl_log_errors(LOG_WARN, "checking RSA key");
    return 0;
  }
  return 1;
}

bool crypto_pk_public_exponent_ok(const crypto_pk_t *env) {
  vek_assert(env && env->key);
  const BIGNUM *e = RSA_get0_e(env->key);
  return e && BN_is_word(e, kPublicExponent);
}

bool crypto_pk_key_is_private(const crypto_pk_t *env) {
  // The prime p decides: a key that carries a private exponent but no primes counts as public
  // here.
  return env && env->key && RSA_get0_p(env->key) != nullptr;
}

size_t crypto_pk_keysize(const crypto_pk_t *env) {
  vek_assert(env && env->key);
  return size_t(RSA_size(env->key));
}

int crypto_pk_num_bits(crypto_pk_t *env) {
  vek_assert(env && env->key && RSA_get0_n(env->key));
  return RSA_bits(env->key);
}

int crypto_pk_cmp_keys(const crypto_pk_t *a, const crypto_pk_t *b) {
  const int a_has = a && a->key;
  const int b_has = b && b->key;
  // With one side missing this gives -1 or 1; with both missing it gives 0, so crypto_pk_eq_keys
  // treats two absent keys as equal.
  if (!a_has || !b_has)
    return a_has - b_has;
  const BIGNUM *a_n = RSA_get0_n(a->key), *b_n = RSA_get0_n(b->key);
  const BIGNUM *a_e = RSA_get0_e(a->key), *b_e = RSA_get0_e(b->key);
  vek_assert(a_n && b_n && a_e && b_e);
  // The modulus decides first, and the exponent matters only between equal moduli.
  const int result = BN_cmp(a_n, b_n);
  return result ? result : BN_cmp(a_e, b_e);
}

// Only public parts are compared, so a private key equals its own public half.
bool crypto_pk_eq_keys(const crypto_pk_t *a, const crypto_pk_t *b) {
  return crypto_pk_cmp_keys(a, b) == 0;
}

namespace {

// DEST, which must hold the only reference, gets DUP(SRC's key).
void assign_copy(crypto_pk_t *dest, const crypto_pk_t *src,
                 RSA *(*dup)(const RSA *)) {
  vek_assert(dest && src && src->key);
  // The key is swapped in place, so any other holder of DEST would see its key change underneath
  // it.
  vek_assert(dest->refs == 1);
  // Copying before the old key is released keeps this correct even when DEST and SRC are the same
  // object.
  RSA *copy = dup(src->key);
  vek_assert(copy);
  crypto_pk_set_key_(dest, copy);
}

}  // namespace

void crypto_pk_assign_private(crypto_pk_t *dest, const crypto_pk_t *src) {
  assign_copy(dest, src, RSAPrivateKey_dup);
}

// If DEST held a private key, its private parts are gone afterwards, as the whole key object is
// replaced.
void crypto_pk_assign_public(crypto_pk_t *dest, const crypto_pk_t *src) {
  assign_copy(dest, src, RSAPublicKey_dup);
}

int crypto_pk_get_digest(const crypto_pk_t *pk, char *digest_out) {
  return with_public_der(pk, [&](const char *der, size_t len) {
    return crypto_digest(digest_out, der, len) < 0 ? -1 : 0;
  });
}

int crypto_pk_get_common_digests(crypto_pk_t *pk,
                                 common_digests_t *digests_out) {
  return with_public_der(pk, [&](const char *der, size_t len) {
    return crypto_common_digests(digests_out, der, len) < 0 ? -1 : 0;
  });
}

void crypto_add_spaces_to_fp(char *out, size_t outlen, const char *in) {
  const size_t len = strlen(in);
  // Forty characters need 9 spaces, since none follows the last group. The test for zero keeps len
  // - 1 from wrapping on an empty string.
  const size_t spaces = len ? (len - 1) / 4 : 0;
  // Strictly greater, to leave room for the terminating NUL: 40 digits and 9 spaces need 50 bytes.
  vek_assert(outlen > len + spaces);
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    out[n++] = in[i];
    if ((i + 1) % 4 == 0 && i + 1 < len)
      out[n++] = ' ';
  }
  out[n] = '\0';
}

int crypto_pk_get_fingerprint(crypto_pk_t *pk, char *fp_out, int add_space) {
  char digest[DIGEST_LEN];
  char hexdigest[HEX_DIGEST_LEN + 1];
  if (crypto_pk_get_digest(pk, digest) < 0)
    return -1;
  base16_encode(hexdigest, sizeof(hexdigest), digest, DIGEST_LEN);
  if (add_space)
    crypto_add_spaces_to_fp(fp_out, FINGERPRINT_LEN + 1, hexdigest);
  else
    memcpy(fp_out, hexdigest, sizeof(hexdigest));
  return 0;
}

int crypto_pk_get_hashed_fingerprint(crypto_pk_t *pk, char *fp_out) {
  char digest[DIGEST_LEN], hashed_digest[DIGEST_LEN];
  if (crypto_pk_get_digest(pk, digest) < 0)
    return -1;
  // The second hash runs over the 20 raw digest bytes, not over their hex text.
  if (crypto_digest(hashed_digest, digest, DIGEST_LEN) < 0)
    return -1;
  // The hex text and its NUL take 41 of these 50 bytes; clearing first gives the remaining nine a
  // defined value.
  memset(fp_out, 0, FINGERPRINT_LEN + 1);
  base16_encode(fp_out, FINGERPRINT_LEN + 1, hashed_digest, DIGEST_LEN);
  return 0;
}
