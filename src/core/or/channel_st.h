// The channel record: one link to a peer, whatever transport carries it.
// The channel module owns it. Main thread only.
//
// Not built yet: only the fields the connection housekeeping reads and
// writes; the state, the transport slots, the circuit multiplexer and the
// timestamps of the cell road arrive with the link protocol.
#pragma once

#include <cstdint>
#include <ctime>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"

// Channel states; CLOSING, CLOSED and ERROR are the condemned ones.
enum channel_state_t {
  CHANNEL_STATE_CLOSED = 0,
  CHANNEL_STATE_OPENING = 1,
  CHANNEL_STATE_OPEN = 2,
  CHANNEL_STATE_MAINT = 3,
  CHANNEL_STATE_CLOSING = 4,
  CHANNEL_STATE_ERROR = 5,
};

struct channel_t {
  uint64_t global_identifier;         // process-unique id, never 0
  channel_state_t state;
  unsigned padding_negotiated : 1;    // link padding is enabled
  char identity_digest[DIGEST_LEN];   // peer's RSA identity; zero if unknown
  ed25519_public_key_t ed25519_identity;  // peer's Ed25519 identity; zero if unknown
  unsigned is_bad_for_new_circs : 1;  // no new circuits may be attached
  int num_n_circuits;                 // circuits whose next hop is this channel
  int num_p_circuits;  // circuits whose previous hop is this channel
  time_t timestamp_last_had_circuits;  // last time it carried a circuit
};
