// The ntor circuit handshake: a one-round authenticated key exchange over
// X25519 in which the relay proves it holds its ntor onion key B. The
// client sends ID | B | X (84 bytes), the relay answers Y | AUTH (64
// bytes), and both derive key material with HKDF-SHA256.
//
// Client states are owned by the caller and freed (wiped) with
// ntor_handshake_state_free. The server reads the caller's key map and
// never changes it. Pure functions otherwise; safe on worker threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"

struct dimap_t;

inline constexpr size_t NTOR_ONIONSKIN_LEN =
    DIGEST_LEN + 2 * CURVE25519_PUBKEY_LEN;  // 84
inline constexpr size_t NTOR_REPLY_LEN = 2 * CURVE25519_PUBKEY_LEN;  // 64

struct ntor_handshake_state_t {
  uint8_t router_id[DIGEST_LEN];
  curve25519_public_key_t pubkey_B;
  curve25519_secret_key_t seckey_x;
  curve25519_public_key_t pubkey_X;
};

// Client: a new state and the 84-byte onion skin for the relay of RSA
// identity digest ROUTER_ID and onion key ROUTER_KEY. 0, or -1 when no
// secret key could be made.
int onion_skin_ntor_create(const uint8_t *router_id,
                           const curve25519_public_key_t *router_key,
                           ntor_handshake_state_t **state_out,
                           uint8_t *onion_skin_out);
// The same with the client secret X given (for tests and measurements).
int onion_skin_ntor_create_nokeygen(const uint8_t *router_id,
                                    const curve25519_public_key_t *router_key,
                                    const curve25519_secret_key_t *x,
                                    ntor_handshake_state_t **state_out,
                                    uint8_t *onion_skin_out);

// Relay: answers ONION_SKIN (84 bytes) with a 64-byte reply and KEYS_LEN
// bytes of key material. KEY_MAP maps the relay's ntor public keys to
// their curve25519_keypair_t; a key not in it selects DUMMY_KEYPAIR, whose
// reply the client will reject. -1 for another relay's identity, a missing
// key pair or a zero shared secret (the reply and keys are written in the
// last case anyway).
int onion_skin_ntor_server_handshake(const uint8_t *onion_skin,
                                     const dimap_t *key_map,
                                     const curve25519_keypair_t *dummy_keypair,
                                     const uint8_t *my_node_id,
                                     uint8_t *reply_out, uint8_t *keys_out,
                                     size_t keys_len);
// The same with the relay's ephemeral secret Y given.
int onion_skin_ntor_server_handshake_nokeygen(
    const uint8_t *onion_skin, const dimap_t *key_map,
    const curve25519_keypair_t *dummy_keypair, const uint8_t *my_node_id,
    const curve25519_secret_key_t *y, uint8_t *reply_out, uint8_t *keys_out,
    size_t keys_len);

// Client: checks the 64-byte REPLY and derives KEYS_LEN bytes. 0, or -1;
// *MSG_OUT is then null for an authentication mismatch (nothing to tell
// the user) or says why.
int onion_skin_ntor_client_handshake(const ntor_handshake_state_t *state,
                                     const uint8_t *reply, uint8_t *keys_out,
                                     size_t keys_len, const char **msg_out);

void ntor_handshake_state_free_(ntor_handshake_state_t *state);
inline void ntor_handshake_state_free(ntor_handshake_state_t *&state) {
  ntor_handshake_state_free_(state);
  state = nullptr;
}
