// One hop of an origin circuit: how to reach the relay, the handshake in
// progress with it, and once that is done the hop's relay-cell crypto and
// flow-control windows. The hops of a circuit form a circular doubly
// linked list whose head is the circuit's cpath; the circuit owns them.
#pragma once

#include <cstdint>

#include "core/crypto/onion_crypto.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/relay/relay.h"
#include "lib/crypt_ops/crypto_digest.h"

struct congestion_control_t;
struct extend_info_t;

inline constexpr uint32_t CRYPT_PATH_MAGIC = 0x70127012u;

// Hop states; a hop only moves forward.
inline constexpr uint8_t CPATH_STATE_CLOSED = 0;  // nothing sent yet
inline constexpr uint8_t CPATH_STATE_AWAITING_KEYS = 1;  // create/extend sent
inline constexpr uint8_t CPATH_STATE_OPEN = 2;  // keys established

struct crypt_path_t {
  uint32_t magic;
  // Client side of the handshake in progress; released once open.
  onion_handshake_state_t handshake_state;
  // From the handshake, for onion-service rendezvous.
  uint8_t rend_circ_nonce[DIGEST_LEN];
  extend_info_t *extend_info;  // owned; freed by cpath_free
  uint8_t state;
  crypt_path_t *next;  // borrowed; a one-hop ring points to itself
  crypt_path_t *prev;  // borrowed
  // Hop-level flow-control windows; never negative.
  int32_t package_window;
  int32_t deliver_window;
  congestion_control_t *ccontrol;  // owned; may be null
  relay_cell_fmt_t relay_cell_format;
  relay_crypto_t crypto;
};
