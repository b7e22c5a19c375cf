// The circuit handshakes by type: the client state kept between CREATE and
// CREATED, the relay's snapshot of its handshake keys, the relay's answer
// and the client's completion for CREATE_FAST, ntor and ntor v3, and the
// negotiation of circuit parameters inside ntor v3. TAP (type 0) is refused
// everywhere.
//
// These entry points work on onion skins, replies and key buffers and know
// no circuit type. The relay's entry runs on worker threads with that
// thread's own key snapshot; the client's on the main thread. States and
// snapshots are owned by their holder and wiped when released.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/crypto/circuit_params.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"

struct crypto_pk_t;
struct dimap_t;
struct extend_info_t;
struct fast_handshake_state_t;
struct ntor_handshake_state_t;
struct ntor3_handshake_state_t;
struct qnl_extension_t;
struct qnl_extension_field_t;

inline constexpr uint16_t ONION_HANDSHAKE_TYPE_TAP = 0;
inline constexpr uint16_t ONION_HANDSHAKE_TYPE_FAST = 1;
inline constexpr uint16_t ONION_HANDSHAKE_TYPE_NTOR = 2;
inline constexpr uint16_t ONION_HANDSHAKE_TYPE_NTOR_V3 = 3;

// Field type of a subprotocol request in the ntor v3 client message, and
// the one pair a relay accepts there: protocol "Relay", the CGO version.
inline constexpr uint8_t NTOR3_EXT_FIELD_SUBPROTO = 3;
inline constexpr uint8_t NTOR3_SUBPROTO_RELAY = 2;
inline constexpr uint8_t NTOR3_SUBPROTO_RELAY_CGO = 6;

// Largest key material plus nonce any handshake derives in one go.
inline constexpr size_t ONION_KEYS_TMP_MAX = 224 + DIGEST_LEN;

struct onion_handshake_state_t {
  uint16_t tag;  // the handshake type, once an onion skin was made
  circuit_params_t circ_params;  // what the client asked for
  union {
    fast_handshake_state_t *fast;
    ntor_handshake_state_t *ntor;
    ntor3_handshake_state_t *ntor3;
  } u;  // owned; freed by onion_handshake_state_release
};

struct server_onion_keys_t {
  uint8_t rsa_identity_digest[DIGEST_LEN];
  uint8_t ed25519_identity[32];
  crypto_pk_t *onion_key;       // owned; may be null
  crypto_pk_t *prev_onion_key;  // owned; may be null
  // ntor public key -> curve25519_keypair_t (owned, wiped when freed).
  dimap_t *ntor_key_map;
  // Stands in for an onion key this relay does not have. Owned.
  curve25519_keypair_t *dummy_keypair;
};

// A snapshot of this relay's handshake keys for one worker thread: its
// identities, copies of its onion keys and a fresh dummy key pair. Null
// when the relay has no Ed25519 master identity key.
server_onion_keys_t *server_onion_keys_new(void);
void server_onion_keys_free_(server_onion_keys_t *keys);  // accepts null
inline void server_onion_keys_free(server_onion_keys_t *&keys) {
  server_onion_keys_free_(keys);
  keys = nullptr;
}
// Frees a key map whose values are curve25519_keypair_t, wiping each.
void ntor_key_map_free_(dimap_t *map);
inline void ntor_key_map_free(dimap_t *&map) {
  ntor_key_map_free_(map);
  map = nullptr;
}

// Client: a new onion skin of handshake TYPE for the relay NODE into
// ONION_SKIN_OUT (room for ONION_SKIN_OUT_MAXLEN bytes), with the state to
// keep until the reply in *STATE_OUT (its circ_params record what ntor v3
// asked for). The onion skin's length, or -1.
int onion_skin_create(int type, const extend_info_t *node,
                      onion_handshake_state_t *state_out,
                      uint8_t *onion_skin_out, size_t onion_skin_out_maxlen);

// Relay: answers ONION_SKIN of handshake TYPE. KEYS (unused by CREATE_FAST,
// may then be null) is this thread's key snapshot and NS_PARAMS (likewise)
// this relay's own congestion-control settings. On success returns the
// reply length and writes the reply, *KEYS_LEN_IN_OUT bytes of key
// material (set to the negotiated algorithm's length), the 20-byte circuit
// nonce and the negotiated PARAMS_OUT; -1 on any failure.
int onion_skin_server_handshake(int type, const uint8_t *onion_skin,
                                size_t onion_skin_len,
                                const server_onion_keys_t *keys,
                                const circuit_params_t *ns_params,
                                uint8_t *reply_out, size_t reply_out_maxlen,
                                uint8_t *keys_out, size_t *keys_len_in_out,
                                uint8_t *rend_nonce_out,
                                circuit_params_t *params_out);

// Client: completes the handshake of STATE with REPLY. 0, or -1 with
// *MSG_OUT (may be null) set to a reason for the log, or left null.
int onion_skin_client_handshake(int type,
                                const onion_handshake_state_t *state,
                                const uint8_t *reply, size_t reply_len,
                                uint8_t *keys_out, size_t *keys_len_in_out,
                                uint8_t *rend_nonce_out,
                                circuit_params_t *params_out,
                                const char **msg_out);

// Frees the type's state and clears the pointer; the tag stays.
void onion_handshake_state_release(onion_handshake_state_t *state);

// The first field of EXT whose type is FIELD_TYPE, or null.
const qnl_extension_field_t *qnl_extension_find(const qnl_extension_t *ext,
                                                uint8_t field_type);
