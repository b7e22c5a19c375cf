// The relay-cell crypto state of one hop (at the origin) or one circuit (at
// a relay), keyed from handshake key material, and the per-layer operations
// that dispatch to its scheme: vek1 (relay_crypto_vek1.h) or CGO
// (relay_crypto_cgo.h).
//
// A relay_crypto_t is embedded in its hop or circuit and is all zero until
// relay_crypto_init; relay_crypto_clear frees the scheme's objects. The
// operations work on one body in place and know no circuit type: the
// circuit code walks its hops and calls them. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/crypto/relay_crypto_cgo.h"
#include "core/crypto/relay_crypto_vek1.h"

enum relay_crypto_alg_t : int {
  RELAY_CRYPTO_ALG_VEK1 = 0,            // SHA-1 and AES-128, 72 bytes
  RELAY_CRYPTO_ALG_VEK1_HS_CLIENT = 1,  // SHA3-256 and AES-256, 128 bytes
  RELAY_CRYPTO_ALG_VEK1_HS_SERVICE = 2,  // as 1, directions reversed
  RELAY_CRYPTO_ALG_CGO_CLIENT = 3,      // 160 bytes
  RELAY_CRYPTO_ALG_CGO_RELAY = 4,       // 160 bytes
};

enum relay_crypto_kind_t : uint32_t {
  RCK_VEK1 = 0,
  RCK_CGO = 1,
};

struct relay_crypto_t {
  relay_crypto_kind_t kind;
  union {
    vek1_crypt_t vek1;
    struct {
      cgo_crypt_t *fwd;   // away from the origin; owned
      cgo_crypt_t *back;  // toward the origin; owned
      // The tag of the last cell originated or recognised: the SENDME tag.
      uint8_t last_tag[CGO_TAG_LEN];
    } cgo;
  } c;
};

// The key material length of ALG, or SIZE_MAX ((size_t)-1) when unknown.
size_t relay_crypto_key_material_len(int alg);
// 0, or -1 on a wrong length or a cipher failure (CRYPTO then holds no
// objects). An unknown ALG is fatal.
int relay_crypto_init(int alg, relay_crypto_t *crypto, const uint8_t *key_data,
                      size_t key_data_len);
void relay_crypto_clear(relay_crypto_t *crypto);
void relay_crypto_assert_ok(const relay_crypto_t *crypto);
// The current SENDME tag and its length (20 for vek1, 16 for CGO).
const uint8_t *relay_crypto_get_sendme_tag(relay_crypto_t *crypto,
                                           size_t *len_out);
size_t relay_crypto_sendme_tag_len(const relay_crypto_t *crypto);

// One layer of one hop. COMMAND is the carrying cell's command byte.
// A relay removing its layer from a cell from the origin: true when the
// cell is for this relay.
bool relay_crypt_relay_forward(relay_crypto_t *crypto, uint8_t command,
                               uint8_t *body);
// A relay adding its layer to a cell it passes toward the origin.
void relay_crypt_relay_backward(relay_crypto_t *crypto, uint8_t command,
                                uint8_t *body);
// A relay originating a cell toward the origin: 0, or -1 for a state of no
// known kind (the body is then zeroed).
int relay_crypt_relay_originate(relay_crypto_t *crypto, uint8_t command,
                                uint8_t *body);
// The origin adding the layer of the hop a cell is for, then the layer of
// each earlier hop.
void relay_crypt_client_originate(relay_crypto_t *crypto, uint8_t command,
                                  uint8_t *body);
void relay_crypt_client_forward(relay_crypto_t *crypto, uint8_t command,
                                uint8_t *body);
// The origin peeling one hop's layer of a received cell: true when that hop
// sent it.
bool relay_crypt_client_backward(relay_crypto_t *crypto, uint8_t command,
                                 uint8_t *body);
