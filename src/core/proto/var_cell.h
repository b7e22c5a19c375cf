// Variable-length cells of the link protocol in memory: one allocation
// holds the header fields and the payload. The caller owns every cell it
// is given and frees it with var_cell_free. Any thread.
#pragma once

#include <cstdint>

struct var_cell_t {
  uint8_t command;
  uint32_t circ_id;  // 16-bit on links before protocol 4
  uint16_t payload_len;
  uint8_t payload[];  // payload_len bytes
};

// A new zero-filled cell whose payload_len is LEN.
var_cell_t *var_cell_new(uint16_t len);
// A copy of SRC, or null when SRC is null.
var_cell_t *var_cell_copy(const var_cell_t *src);
// Frees CELL; null is allowed.
void var_cell_free_(var_cell_t *cell);
inline void var_cell_free(var_cell_t *&cell) {
  var_cell_free_(cell);
  cell = nullptr;
}
