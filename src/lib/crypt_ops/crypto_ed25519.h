// Ed25519 (pure Ed25519 of RFC 8032) for identity certificates, link
// authentication, descriptors and onion-service documents: key generation,
// signing and checking (plain, with a text prefix, and in lists), blinding of
// key pairs by a 32-byte parameter, conversion of X25519 key pairs, and a
// validity test for public keys.
//
// Secret keys are kept expanded (64 bytes: the clamped scalar, then the
// nonce prefix). Every operation goes through one process-wide
// implementation table chosen at crypto start-up (ed25519_init); results
// are identical whichever table is in use.
//
// Ownership: every key, signature and output buffer belongs to the caller;
// ed25519_keypair_free wipes and frees a heap key pair. Results: 0 success,
// -1 failure (a bad signature, an undecodable key). All operations are
// reentrant and lock-free; the table is chosen once at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/crypt_ops/crypto_curve25519.h"

inline constexpr size_t ED25519_PUBKEY_LEN = 32;
inline constexpr size_t ED25519_SECKEY_LEN = 64;
inline constexpr size_t ED25519_SECKEY_SEED_LEN = 32;
inline constexpr size_t ED25519_SIG_LEN = 64;

// The standard point encoding; all zero means "unset".
struct ed25519_public_key_t {
  uint8_t pubkey[ED25519_PUBKEY_LEN];
};

// The expanded secret key: clamped scalar a, then the nonce prefix.
struct ed25519_secret_key_t {
  uint8_t seckey[ED25519_SECKEY_LEN];
};

struct ed25519_keypair_t {
  ed25519_public_key_t pubkey;
  ed25519_secret_key_t seckey;
};

// R (an encoded point), then S (a little-endian scalar).
struct ed25519_signature_t {
  uint8_t sig[ED25519_SIG_LEN];
};

// One item of ed25519_checksig_batch. The key and the message are borrowed.
struct ed25519_checkable_t {
  const ed25519_public_key_t *pubkey;
  ed25519_signature_t signature;
  const uint8_t *msg;
  size_t len;
};

// Choosing the implementation: ed25519_init runs the start-up self-test;
// ed25519_set_impl_params(1) selects the libsodium-backed table and (0) the
// table built on our own arithmetic alone, without a test.
void ed25519_init(void);
void ed25519_set_impl_params(int use_sodium);

// Key generation. extra_strong draws the seed from crypto_strongest_rand.
int ed25519_secret_key_generate(ed25519_secret_key_t *seckey_out,
                                int extra_strong);
int ed25519_secret_key_from_seed(ed25519_secret_key_t *seckey_out,
                                 const uint8_t *seed);
int ed25519_public_key_generate(ed25519_public_key_t *pubkey_out,
                                const ed25519_secret_key_t *seckey);
int ed25519_keypair_generate(ed25519_keypair_t *keypair_out,
                             int extra_strong);

// 1 when all 32 bytes are zero (constant time), else 0.
int ed25519_public_key_is_zero(const ed25519_public_key_t *pubkey);
// 1 when equal (constant time), else 0. Null keys are fatal.
int ed25519_pubkey_eq(const ed25519_public_key_t *key1,
                      const ed25519_public_key_t *key2);
void ed25519_pubkey_copy(ed25519_public_key_t *dest,
                         const ed25519_public_key_t *src);

// Signing and checking. A prefixed signature covers the prefix's characters
// (without the terminator) followed by the message; a null prefix is fatal.
int ed25519_sign(ed25519_signature_t *signature_out, const uint8_t *msg,
                 size_t len, const ed25519_keypair_t *key);
int ed25519_sign_prefixed(ed25519_signature_t *signature_out,
                          const uint8_t *msg, size_t len,
                          const char *prefix_str,
                          const ed25519_keypair_t *keypair);
// 0 when valid, -1 when not.
int ed25519_checksig(const ed25519_signature_t *signature, const uint8_t *msg,
                     size_t len, const ed25519_public_key_t *pubkey);
int ed25519_checksig_prefixed(const ed25519_signature_t *signature,
                              const uint8_t *msg, size_t len,
                              const char *prefix_str,
                              const ed25519_public_key_t *pubkey);
// Checks N items. okay_out (may be null) gets 1 per valid item and 0 per
// invalid one. Returns 0 when all are valid, else minus the invalid count.
int ed25519_checksig_batch(int *okay_out, const ed25519_checkable_t *checkable,
                           int n_checkable);

// Conversion of X25519 keys (relay onion-key cross-certificates). The
// public conversion needs the sign bit that the pair conversion reports.
int ed25519_public_key_from_curve25519_public_key(
    ed25519_public_key_t *pubkey, const curve25519_public_key_t *pubkey_in,
    int signbit);
int ed25519_keypair_from_curve25519_keypair(ed25519_keypair_t *out,
                                            int *signbit_out,
                                            const curve25519_keypair_t *inp);

// Blinding by a 32-byte parameter (onion services). The public key of the
// blinded pair always equals the blinded public key.
int ed25519_keypair_blind(ed25519_keypair_t *out,
                          const ed25519_keypair_t *inp,
                          const uint8_t *param);
int ed25519_public_blind(ed25519_public_key_t *out,
                         const ed25519_public_key_t *inp,
                         const uint8_t *param);

// 0 when the key is a point of the prime-order subgroup other than the
// neutral element; -1 with a warning otherwise.
int ed25519_validate_pubkey(const ed25519_public_key_t *pubkey);

// Accepts null; wipes all 96 bytes before freeing.
void ed25519_keypair_free_(ed25519_keypair_t *kp);
inline void ed25519_keypair_free(ed25519_keypair_t *&kp) {
  ed25519_keypair_free_(kp);
  kp = nullptr;
}
