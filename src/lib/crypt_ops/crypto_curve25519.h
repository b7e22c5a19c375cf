// X25519 (RFC 7748): the Diffie-Hellman function of the circuit and
// onion-service handshakes, and the relay's long-lived onion key file.
//
// Two ways multiply the base point: libsodium's fixed-base multiplication,
// or the general ladder applied to u = 9. curve25519_init runs a spot test
// at crypto start-up and keeps the fixed-base one when it agrees with the
// ladder. Shared secrets always use the ladder.
//
// Ownership: keys and output buffers belong to the caller; the tag returned
// by curve25519_keypair_read_from_file is a new string the caller frees.
// Every operation is reentrant; the base-point choice is written only at
// start-up (or by the first multiplication made before it).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t CURVE25519_PUBKEY_LEN = 32;
inline constexpr size_t CURVE25519_SECKEY_LEN = 32;
inline constexpr size_t CURVE25519_OUTPUT_LEN = 32;

// The u-coordinate, little-endian.
struct curve25519_public_key_t {
  uint8_t public_key[CURVE25519_PUBKEY_LEN];
};

// Keys made here are clamped: byte 0 AND 248, byte 31 AND 63, then OR 64.
struct curve25519_secret_key_t {
  uint8_t secret_key[CURVE25519_SECKEY_LEN];
};

struct curve25519_keypair_t {
  curve25519_public_key_t pubkey;
  curve25519_secret_key_t seckey;
};

// Chooses the base-point path (spot test; a warning when it fails).
void curve25519_init(void);
// 1: libsodium's fixed-base multiplication; 0: the ladder with u = 9.
void curve25519_set_impl_params(int use_ed);

// 0 when all 32 bytes are zero (constant time), else 1.
int curve25519_public_key_is_ok(const curve25519_public_key_t *key);

// Random secret bytes (unclamped); crypto_strongest_rand when extra_strong.
int curve25519_rand_seckey_bytes(uint8_t *out, int extra_strong);
int curve25519_secret_key_generate(curve25519_secret_key_t *key_out,
                                   int extra_strong);
int curve25519_public_key_generate(curve25519_public_key_t *key_out,
                                   const curve25519_secret_key_t *seckey);
int curve25519_keypair_generate(curve25519_keypair_t *keypair_out,
                                int extra_strong);

// X25519(own secret, peer public key) into 32 bytes; bit 255 of the peer
// key is ignored. A peer key of small order gives all zeros, which this
// function does not examine.
void curve25519_handshake(uint8_t *output,
                          const curve25519_secret_key_t *skey,
                          const curve25519_public_key_t *pkey);

// Key files of type "c25519v1": the secret key, then the public key.
int curve25519_keypair_write_to_file(const curve25519_keypair_t *keypair,
                                     const char *fname, const char *tag);
// 0, or -1 with an all-zero key pair and *tag_out null. The stored public
// key must belong to the stored secret key.
int curve25519_keypair_read_from_file(curve25519_keypair_t *keypair_out,
                                      char **tag_out, const char *fname);

// The base-point multiplication of the chosen path (also used by tests).
int curve25519_basepoint_impl(uint8_t *output, const uint8_t *secret);
