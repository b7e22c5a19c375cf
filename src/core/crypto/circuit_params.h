// The parameters a circuit handshake negotiates: congestion control and
// its SENDME increment, the relay-cell crypto algorithm and the relay-cell
// format. A plain record copied by value between the handshake, the worker
// threads and the circuit.
#pragma once

#include <cstdint>

struct circuit_params_t {
  // The client asked for congestion control (client side only).
  bool cc_requested;
  // Congestion control is in use on the circuit; in a relay's own
  // parameters, whether this relay uses it.
  bool cc_enabled;
  uint8_t sendme_inc_cells;
  // relay_crypto_alg_t for relay_crypto_init: 0 classic, 3 and 4 the
  // client and relay sides of CGO.
  uint32_t crypto_alg;
  // Relay-cell format: 0 classic, 1 tagged.
  uint32_t cell_format;
};
