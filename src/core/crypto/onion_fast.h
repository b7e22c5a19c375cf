// CREATE_FAST: the first-hop handshake without public keys. The client
// sends 20 random bytes X, the relay answers with 20 random bytes Y and the
// first 20 bytes of KDF-TAP(X | Y); the rest of that expansion is the key
// material. The 20 bytes in the reply are also the circuit nonce.
//
// The client state is owned by its caller and freed (wiped) with
// fast_handshake_state_free. Pure functions otherwise; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/crypt_ops/crypto_digest.h"

inline constexpr size_t CREATE_FAST_LEN = DIGEST_LEN;
inline constexpr size_t CREATED_FAST_LEN = 2 * DIGEST_LEN;

struct fast_handshake_state_t {
  uint8_t state[DIGEST_LEN];  // X
};

// A new state and its 20-byte onion skin; returns 0.
int fast_onionskin_create(fast_handshake_state_t **state_out,
                          uint8_t *onion_skin_out);
// Relay: the 40-byte reply to the 20-byte ONION_SKIN and KEYS_LEN bytes of
// key material. 0, or -1 when the expansion fails.
int fast_server_handshake(const uint8_t *onion_skin, uint8_t *reply_out,
                          uint8_t *keys_out, size_t keys_len);
// Client: checks the 40-byte REPLY and derives KEYS_LEN bytes. 0, or -1
// with *MSG_OUT saying why.
int fast_client_handshake(const fast_handshake_state_t *state,
                          const uint8_t *reply, uint8_t *keys_out,
                          size_t keys_len, const char **msg_out);
void fast_handshake_state_free_(fast_handshake_state_t *state);
inline void fast_handshake_state_free(fast_handshake_state_t *&state) {
  fast_handshake_state_free_(state);
  state = nullptr;
}
