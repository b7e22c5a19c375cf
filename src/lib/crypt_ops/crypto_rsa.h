// RSA keys (crypto_pk_t): relay identity keys, legacy onion keys,
// directory signing keys and the keys of link certificates. Creation and
// generation, reference counting, comparison, fingerprints, PKCS#1 v1.5
// signatures over bare digests, OAEP encryption with the obsolete hybrid
// scheme, and the DER, PEM, base64 and file forms. No caller but the TLS
// code touches the library's RSA objects, through the three functions whose
// names end in an underscore.
//
// A key lives while it has references: crypto_pk_new, crypto_pk_copy_full,
// the decoders and crypto_new_pk_from_openssl_rsa_ give one, crypto_pk_dup_key
// adds one, crypto_pk_free drops one. The assign functions and the PEM
// readers replace the key in place and require exactly one reference.
// Objects are not locked: a key shared between threads is used read-only,
// and reference counts change only on the main thread.
//
// Programming errors (null arguments, short output buffers, lengths of
// 2^31-1 and more, unknown paddings) are fatal assertions; library
// failures are logged and give -1 or null.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct crypto_pk_t;
struct common_digests_t;
struct rsa_st;       // the library's RSA object
struct evp_pkey_st;  // the library's generic key object

// Modulus size of identity and onion keys, in bytes (1024 bits).
inline constexpr size_t PK_BYTES = 1024 / 8;
// The only padding the encryption functions accept (OAEP).
inline constexpr int PK_OAEP_PADDING = 60002;
inline constexpr size_t PK_OAEP_PADDING_OVERHEAD = 42;
// 40 hex digits of a SHA-1 digest, and the spaced fingerprint form.
inline constexpr size_t HEX_DIGEST_LEN = 40;
inline constexpr size_t FINGERPRINT_LEN = 49;

// Lifetime and identity.
crypto_pk_t *crypto_pk_new(void);
void crypto_pk_free_(crypto_pk_t *env);  // accepts null; drops a reference
inline void crypto_pk_free(crypto_pk_t *&env) {
  crypto_pk_free_(env);
  env = nullptr;
}
crypto_pk_t *crypto_pk_dup_key(crypto_pk_t *env);  // same object, +1 ref
crypto_pk_t *crypto_pk_copy_full(crypto_pk_t *env);  // deep copy or null
// Replaces ENV's key by a fresh one of BITS bits, exponent 65537. 0 or -1
// (the object is then left without a key).
int crypto_pk_generate_key_with_bits(crypto_pk_t *env, int bits);
inline int crypto_pk_generate_key(crypto_pk_t *env) {
  return crypto_pk_generate_key_with_bits(env, int(PK_BYTES * 8));
}
int crypto_pk_is_valid_private_key(const crypto_pk_t *env);  // 1 or 0
bool crypto_pk_public_exponent_ok(const crypto_pk_t *env);   // e == 65537
bool crypto_pk_key_is_private(const crypto_pk_t *env);  // false for null
size_t crypto_pk_keysize(const crypto_pk_t *env);  // modulus bytes
int crypto_pk_num_bits(crypto_pk_t *env);          // modulus bits
// Orders public parts; a missing object or key sorts first.
int crypto_pk_cmp_keys(const crypto_pk_t *a, const crypto_pk_t *b);
bool crypto_pk_eq_keys(const crypto_pk_t *a, const crypto_pk_t *b);
// DEST (one reference) gets a copy of SRC's private key / public part.
void crypto_pk_assign_private(crypto_pk_t *dest, const crypto_pk_t *src);
void crypto_pk_assign_public(crypto_pk_t *dest, const crypto_pk_t *src);

// Digests and fingerprints of the DER public key. 0 or -1.
int crypto_pk_get_digest(const crypto_pk_t *pk, char *digest_out);  // SHA-1
int crypto_pk_get_common_digests(crypto_pk_t *pk,
                                 common_digests_t *digests_out);
// 40 upper-case hex digits (FP_OUT holds HEX_DIGEST_LEN + 1), or with
// ADD_SPACE ten groups of four separated by spaces (FINGERPRINT_LEN + 1).
int crypto_pk_get_fingerprint(crypto_pk_t *pk, char *fp_out, int add_space);
// Hex of SHA-1 of the SHA-1 digest; FP_OUT holds FINGERPRINT_LEN + 1.
int crypto_pk_get_hashed_fingerprint(crypto_pk_t *pk, char *fp_out);
// Copies IN into OUT (OUTLEN bytes) with a space after every fourth
// character when more characters follow.
void crypto_add_spaces_to_fp(char *out, size_t outlen, const char *in);

// Encryption and signatures: TOLEN must be at least the modulus size.
// Each returns the bytes written, or -1.
int crypto_pk_public_encrypt(crypto_pk_t *env, char *to, size_t tolen,
                             const char *from, size_t fromlen, int padding);
int crypto_pk_private_decrypt(crypto_pk_t *env, char *to, size_t tolen,
                              const char *from, size_t fromlen, int padding,
                              int warnOnFailure);
// Recovers the PKCS#1 v1.5 type-1 block; returns its length, or -1 (also
// for an empty signature).
int crypto_pk_public_checksig(const crypto_pk_t *env, char *to, size_t tolen,
                              const char *from, size_t fromlen);
int crypto_pk_private_sign(const crypto_pk_t *env, char *to, size_t tolen,
                           const char *from, size_t fromlen);
// Signs SHA-1(FROM).
int crypto_pk_private_sign_digest(crypto_pk_t *env, char *to, size_t tolen,
                                  const char *from, size_t fromlen);
// 0 when SIG is our signature of SHA-1(DATA), else -1 (also for an empty
// SIG).
int crypto_pk_public_checksig_digest(crypto_pk_t *env, const char *data,
                                     size_t datalen, const char *sig,
                                     size_t siglen);
// The obsolete hybrid scheme: OAEP alone when the input fits (and FORCE
// is 0); otherwise an OAEP block holding a 16-byte AES key and the start
// of the input, followed by the rest under AES-128-CTR with a zero IV.
int crypto_pk_obsolete_public_hybrid_encrypt(crypto_pk_t *env, char *to,
                                             size_t tolen, const char *from,
                                             size_t fromlen, int padding,
                                             int force);
int crypto_pk_obsolete_private_hybrid_decrypt(crypto_pk_t *env, char *to,
                                              size_t tolen, const char *from,
                                              size_t fromlen, int padding,
                                              int warnOnFailure);
int crypto_get_rsa_padding_overhead(int padding);  // 42
int crypto_get_rsa_padding(int padding);           // the library's OAEP code

// DER (PKCS#1). Encoders return the length, or -1 when encoding fails or
// the result exceeds DEST_LEN; decoders return a new key or null.
int crypto_pk_asn1_encode(const crypto_pk_t *pk, char *dest, size_t dest_len);
crypto_pk_t *crypto_pk_asn1_decode(const char *str, size_t len);
int crypto_pk_asn1_encode_private(const crypto_pk_t *pk, char *dest,
                                  size_t dest_len);
// MAX_BITS >= 0 refuses keys with a modulus or component longer than that;
// -1 means no limit.
crypto_pk_t *crypto_pk_asn1_decode_private(const char *str, size_t len,
                                           int max_bits);

// PEM ("RSA PUBLIC KEY" / "RSA PRIVATE KEY"). Writers put new text in
// *DEST and its buffer size (text length plus the NUL) in *LEN. Readers
// take LEN (size_t)-1 for a NUL-terminated SRC and need ENV to hold one
// reference. 0 or -1.
int crypto_pk_write_public_key_to_string(crypto_pk_t *env, char **dest,
                                         size_t *len);
int crypto_pk_write_private_key_to_string(crypto_pk_t *env, char **dest,
                                          size_t *len);
int crypto_pk_read_public_key_from_string(crypto_pk_t *env, const char *src,
                                          size_t len);
int crypto_pk_read_private_key_from_string(crypto_pk_t *env, const char *src,
                                           size_t len);
int crypto_pk_read_private_key1024_from_string(crypto_pk_t *env,
                                               const char *src, size_t len);
int crypto_pk_read_private_key_from_filename(crypto_pk_t *env,
                                             const char *keyfile);
int crypto_pk_write_private_key_to_filename(crypto_pk_t *env,
                                            const char *fname);

// Base64 of the private DER without line breaks.
int crypto_pk_base64_encode_private(const crypto_pk_t *pk, char **priv_out);
crypto_pk_t *crypto_pk_base64_decode_private(const char *str, size_t len);

// Library access for the TLS code.
crypto_pk_t *crypto_new_pk_from_openssl_rsa_(rsa_st *rsa);  // takes RSA
rsa_st *crypto_pk_get_openssl_rsa_(crypto_pk_t *env);  // new copy
evp_pkey_st *crypto_pk_get_openssl_evp_pkey_(crypto_pk_t *env, int private_);
