// CGO, the wide-block relay-cell crypto scheme. Each 509-byte body is one
// block: a tweakable single-block cipher protects the first 16 bytes (the
// cell's tag), the other 493 are encrypted with a keystream chosen by those
// 16 bytes, and every cell's result tweaks the next one in the same
// direction. A cell is for a hop when, once its layer is removed, its first
// 16 bytes equal the hop's nonce; every cell originated or recognised
// replaces all keys of that direction.
//
// One cgo_crypt_t serves one direction of one hop. It knows no circuit
// type: operations take the command byte of the carrying cell (RELAY or
// RELAY_EARLY, hashed into the tweak) and the body, processed in place.
// States are owned by their creator and freed with cgo_crypt_free, which
// wipes them. Main thread only. Re-keying allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/crypt_ops/aes.h"
#include "lib/crypt_ops/polyval.h"

inline constexpr size_t CGO_TAG_LEN = 16;
// Bytes that memory accounting charges for one direction state.
inline constexpr size_t cgo_crypt_reserve_size = 1792;

enum cgo_mode_t : int {
  CGO_MODE_CLIENT_FORWARD = 0,
  CGO_MODE_CLIENT_BACKWARD = 1,
  CGO_MODE_RELAY_FORWARD = 2,
  CGO_MODE_RELAY_BACKWARD = 3,
};

struct cgo_crypt_t {
  // Single-block cipher: encrypts in the relay modes, decrypts in the
  // client modes. Owned.
  aes_raw_t *ks;
  polyvalx_t uiv_hash;  // the tweak hash, keyed with h1
  aes_raw_t *prf;       // the keystream cipher (encrypting); owned
  polyval_key_t prf_h;  // h2, which turns a block into a counter block
  uint8_t nonce[CGO_TAG_LEN];
  uint8_t tprime[CGO_TAG_LEN];  // chained from the previous cell
  uint8_t last_tag_in[CGO_TAG_LEN];
  uint8_t aes_bytes;
};

// 2 * AESBITS/8 + 48 bytes: AES key, h1, AES key, h2, nonce. AESBITS other
// than 128, 192 or 256 is fatal.
size_t cgo_key_material_len(int aesbits);

// A new state for MODE; KEYLEN must be cgo_key_material_len(AESBITS).
cgo_crypt_t *cgo_crypt_new(cgo_mode_t mode, int aesbits, const uint8_t *keys,
                           size_t keylen);
void cgo_crypt_free_(cgo_crypt_t *state);  // accepts null
inline void cgo_crypt_free(cgo_crypt_t *&state) {
  cgo_crypt_free_(state);
  state = nullptr;
}

// *TAG receives the 16-byte tag of an originated or recognised cell, or
// null for a cell that is not for this node. The tag points into the body
// or the state and stays valid until the next operation on either.
//
// Client side (the origin): the layer of the target hop (forward state),
// each earlier hop's layer (forward state), and the peeling of a received
// cell hop by hop (backward state).
void cgo_crypt_client_originate(cgo_crypt_t *state, uint8_t command,
                                uint8_t *body, const uint8_t **tag);
void cgo_crypt_client_forward(cgo_crypt_t *state, uint8_t command,
                              uint8_t *body);
void cgo_crypt_client_backward(cgo_crypt_t *state, uint8_t command,
                               uint8_t *body, const uint8_t **tag);
// Relay side: a cell from the origin (forward state), a cell passed toward
// the origin and a cell this relay sends there (backward state); TAG may be
// null for the last.
void cgo_crypt_relay_forward(cgo_crypt_t *state, uint8_t command,
                             uint8_t *body, const uint8_t **tag);
void cgo_crypt_relay_backward(cgo_crypt_t *state, uint8_t command,
                              uint8_t *body);
void cgo_crypt_relay_originate(cgo_crypt_t *state, uint8_t command,
                               uint8_t *body, const uint8_t **tag);
