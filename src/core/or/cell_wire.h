// Wire forms of link cells. All integers are big-endian. A link with wide
// circuit ids (protocol 4 and later) uses 4-byte ids, an older one 2-byte
// ids: a fixed cell is circ_id, command, payload[509], 514 or 512 bytes.
// Pure functions; any thread.
//
// Not built yet: only the packing of a fixed cell; unpacking and the
// variable cells arrive with the OR connections.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/or/cell_st.h"

// The largest wire form of a fixed cell.
inline constexpr size_t CELL_MAX_NETWORK_SIZE = 514;

// Bytes of a fixed cell on a link with or without wide circuit ids.
constexpr size_t get_cell_network_size(bool wide_circ_ids) {
  return wide_circ_ids ? CELL_MAX_NETWORK_SIZE : CELL_MAX_NETWORK_SIZE - 2;
}

// Writes CELL's wire form into the CELL_MAX_NETWORK_SIZE bytes at DST; a
// narrow form leaves the last two bytes zero.
void cell_pack(uint8_t *dst, const cell_t *cell, bool wide_circ_ids);
