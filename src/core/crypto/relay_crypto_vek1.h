// The vek1 relay-cell crypto scheme: AES in counter mode (one continuous
// key stream per direction) and a running digest of every relay body sent
// or recognised in that direction, whose first four bytes travel in the
// body's digest field.
//
// The operations work on a 509-byte body in place and know no circuit
// type. A vek1_crypt_t is embedded in its owner; vek1_crypt_init creates
// its four objects, vek1_crypt_clear frees them. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_digest.h"

struct vek1_crypt_t {
  crypto_cipher_t *f_crypto;  // away from the origin; owned
  crypto_cipher_t *b_crypto;  // toward the origin; owned
  crypto_digest_t *f_digest;  // owned
  crypto_digest_t *b_digest;  // owned
  // First 20 bytes of the running digest after the last cell originated or
  // recognised: the SENDME tag.
  uint8_t sendme_digest[DIGEST_LEN];
};

// 72 bytes for circuit hops: SHA-1 seeds and AES-128 keys.
inline constexpr size_t CPATH_KEY_MATERIAL_LEN = 20 * 2 + 16 * 2;
// 128 bytes for the onion-service end-to-end hop: SHA3-256 seeds and
// AES-256 keys.
inline constexpr size_t HS_NTOR_KEY_EXPANSION_KDF_OUT_LEN = 32 * 2 + 32 * 2;

size_t vek1_key_material_len(bool is_hs_v3);

// Keys CRYPTO (whose four objects must be absent) from KEY_DATA: forward
// digest seed, backward digest seed, forward key, backward key. REVERSE
// swaps the directions (the service end of an onion-service hop). 0, or -1
// (nothing created) on a wrong length or a cipher failure.
int vek1_crypt_init(vek1_crypt_t *crypto, const uint8_t *key_data,
                    size_t key_data_len, bool reverse, bool is_hs_v3);
// Frees the four objects and wipes the tag; the record stays.
void vek1_crypt_clear(vek1_crypt_t *crypto);
void vek1_crypt_assert_ok(const vek1_crypt_t *crypto);

// The origin adds the layer of the hop a cell is for: digest (the digest
// field left zero by the caller), tag, digest field, then the cipher.
void vek1_crypt_client_originate(vek1_crypt_t *crypto, uint8_t *body);
// A relay does the same toward the origin with the backward objects.
void vek1_crypt_relay_originate(vek1_crypt_t *crypto, uint8_t *body);
// One more layer: the origin for hops before the target, a relay on a cell
// it passes toward the origin.
void vek1_crypt_client_forward(vek1_crypt_t *crypto, uint8_t *body);
void vek1_crypt_relay_backward(vek1_crypt_t *crypto, uint8_t *body);
// Removes a layer and reports whether the cell is for this node. A cell
// that is not leaves the running digest and the digest field as they were.
bool vek1_crypt_relay_forward(vek1_crypt_t *crypto, uint8_t *body);
bool vek1_crypt_client_backward(vek1_crypt_t *crypto, uint8_t *body);
