// One hop of an origin circuit's path: a node of the circular doubly
// linked hop list the circuit owns. Main thread only.
//
// Not built yet: only the fields the circuit lists read (the links, the
// hop's state and its extend info); keys and windows arrive with the
// crypt path.
#pragma once

#include <cstdint>

struct extend_info_t;

// Hop states.
inline constexpr uint8_t CPATH_STATE_CLOSED = 0;
inline constexpr uint8_t CPATH_STATE_AWAITING_KEYS = 1;
inline constexpr uint8_t CPATH_STATE_OPEN = 2;

struct crypt_path_t {
  crypt_path_t *next;  // next hop; the last hop points back to the first
  crypt_path_t *prev;
  uint8_t state;
  extend_info_t *extend_info;  // owned; the hop's relay
};
