// The ntor v3 circuit handshake: ntor's key exchange over X25519 with
// SHA3-256 and SHAKE256, a verification string bound into every
// derivation, an encrypted and authenticated message from the client
// (the circuit-parameter request) and an encrypted message back.
//
// Onion skin: ID (32, the relay's Ed25519 identity) | B | X | encrypted
// message | MSG_MAC (32). Reply: Y | AUTH (32) | encrypted message.
//
// Buffers returned through *_out pointers (onion skins, replies, messages)
// are new and freed by the caller with vek_free; states are freed (wiped)
// with their free functions. On failure the key buffer is overwritten with
// random bytes and no output is returned. The server reads the caller's
// key map and never changes it. Safe on worker threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"

struct dimap_t;

inline constexpr size_t NTOR3_ID_LEN = 32;
inline constexpr size_t NTOR3_MAC_LEN = DIGEST256_LEN;
// The fixed part of an onion skin and of a reply.
inline constexpr size_t NTOR3_ONIONSKIN_OVERHEAD =
    NTOR3_ID_LEN + 2 * CURVE25519_PUBKEY_LEN + NTOR3_MAC_LEN;  // 128
inline constexpr size_t NTOR3_REPLY_OVERHEAD =
    CURVE25519_PUBKEY_LEN + DIGEST256_LEN;  // 64

struct ntor3_handshake_state_t {
  curve25519_public_key_t client_pub;  // X
  curve25519_secret_key_t client_sec;  // x
  uint8_t relay_id[NTOR3_ID_LEN];      // ID
  curve25519_public_key_t relay_key;   // B
  uint8_t bx[CURVE25519_OUTPUT_LEN];   // EXP(B, x)
  uint8_t msg_mac[NTOR3_MAC_LEN];      // the MAC the client sent
};

struct ntor3_server_handshake_state_t {
  uint8_t my_id[NTOR3_ID_LEN];
  curve25519_public_key_t my_key;      // B actually used
  curve25519_public_key_t client_key;  // X
  uint8_t xb[CURVE25519_OUTPUT_LEN];   // EXP(X, b)
  uint8_t msg_mac[NTOR3_MAC_LEN];      // the client's MAC
};

// Client: a new state and onion skin for the relay of identity RELAY_ID
// and onion key RELAY_KEY carrying MESSAGE. 0, or -1 (nothing returned).
int onion_skin_ntor3_create(const uint8_t *relay_id,
                            const curve25519_public_key_t *relay_key,
                            const uint8_t *ver, size_t ver_len,
                            const uint8_t *message, size_t message_len,
                            ntor3_handshake_state_t **state_out,
                            uint8_t **onion_skin_out,
                            size_t *onion_skin_len_out);
// The same with the client secret x given. -1 when EXP(B, x) is zero.
int onion_skin_ntor3_create_nokeygen(
    const curve25519_secret_key_t *x, const uint8_t *relay_id,
    const curve25519_public_key_t *relay_key, const uint8_t *ver,
    size_t ver_len, const uint8_t *message, size_t message_len,
    ntor3_handshake_state_t **state_out, uint8_t **onion_skin_out,
    size_t *onion_skin_len_out);

// Relay, first half: checks the onion skin and decrypts the client's
// message. A key not in KEY_MAP selects DUMMY_KEYPAIR; a wrong identity
// still does all the work. 0 with the message and a state, or -1.
int onion_skin_ntor3_server_handshake_part1(
    const dimap_t *key_map, const curve25519_keypair_t *dummy_keypair,
    const uint8_t *my_id, const uint8_t *onion_skin, size_t onion_skin_len,
    const uint8_t *ver, size_t ver_len, uint8_t **message_out,
    size_t *message_len_out, ntor3_server_handshake_state_t **state_out);
// Relay, second half: the reply carrying SERVER_MESSAGE and KEYS_LEN bytes
// of key material. 0, or -1 when EXP(X, y) is zero.
int onion_skin_ntor3_server_handshake_part2(
    const ntor3_server_handshake_state_t *state, const uint8_t *ver,
    size_t ver_len, const uint8_t *server_message, size_t server_message_len,
    uint8_t **reply_out, size_t *reply_len_out, uint8_t *keys_out,
    size_t keys_len);
// The same with the relay's ephemeral secret y given.
int onion_skin_ntor3_server_handshake_part2_nokeygen(
    const curve25519_secret_key_t *y,
    const ntor3_server_handshake_state_t *state, const uint8_t *ver,
    size_t ver_len, const uint8_t *server_message, size_t server_message_len,
    uint8_t **reply_out, size_t *reply_len_out, uint8_t *keys_out,
    size_t keys_len);

// Client: checks REPLY, derives KEYS_LEN bytes and decrypts the relay's
// message. 0, or -1.
int onion_ntor3_client_handshake(const ntor3_handshake_state_t *state,
                                 const uint8_t *reply, size_t reply_len,
                                 const uint8_t *ver, size_t ver_len,
                                 uint8_t *keys_out, size_t keys_len,
                                 uint8_t **server_message_out,
                                 size_t *server_message_len_out);

void ntor3_handshake_state_free_(ntor3_handshake_state_t *state);
inline void ntor3_handshake_state_free(ntor3_handshake_state_t *&state) {
  ntor3_handshake_state_free_(state);
  state = nullptr;
}
void ntor3_server_handshake_state_free_(ntor3_server_handshake_state_t *state);
inline void ntor3_server_handshake_state_free(
    ntor3_server_handshake_state_t *&state) {
  ntor3_server_handshake_state_free_(state);
  state = nullptr;
}
