#include "core/or/relay.h"

int circuit_receive_relay_cell(cell_t *, circuit_t *, cell_direction_t) {
  return 0;
}

// A 509-byte relay cell body less its 11-byte header.
size_t circuit_max_relay_payload(const circuit_t *, const crypt_path_t *,
                                 uint8_t) {
  return 498;
}

int relay_send_command_from_edge_(uint16_t, circuit_t *, uint8_t,
                                  const char *, size_t, crypt_path_t *,
                                  const char *, int) {
  return -1;
}

int connection_edge_send_command(edge_connection_t *, uint8_t, const char *,
                                 size_t) {
  return -1;
}

void circuit_reset_sendme_randomness(circuit_t *) {}
