// Wire forms of link cells, shared by the code that cuts them from an OR
// connection's input and the code that packs them into its output. All
// integers are big-endian. A link with wide circuit ids (protocol 4 and
// later) uses 4-byte ids, an older one 2-byte ids:
//
//   fixed cell     circ_id, command, payload[509]      514 or 512 bytes
//   variable cell  circ_id, command, length, payload   7- or 5-byte header
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/or/channel/cell_st.h"

struct var_cell_t;

// The largest wire form of a fixed cell and of a variable cell's header.
inline constexpr size_t CELL_MAX_NETWORK_SIZE = 514;
inline constexpr size_t VAR_CELL_MAX_HEADER_SIZE = 7;

// Bytes of a fixed cell on a link with or without wide circuit ids.
constexpr size_t get_cell_network_size(bool wide_circ_ids) {
  return wide_circ_ids ? CELL_MAX_NETWORK_SIZE : CELL_MAX_NETWORK_SIZE - 2;
}
// Bytes of a variable cell's header on such a link.
constexpr size_t get_var_cell_header_size(bool wide_circ_ids) {
  return wide_circ_ids ? VAR_CELL_MAX_HEADER_SIZE
                       : VAR_CELL_MAX_HEADER_SIZE - 2;
}

// Writes CELL's wire form into the CELL_MAX_NETWORK_SIZE bytes at DST; a
// narrow form leaves the last two bytes zero.
void cell_pack(uint8_t *dst, const cell_t *cell, bool wide_circ_ids);
// Reads the get_cell_network_size(WIDE_CIRC_IDS) bytes at SRC into DST.
void cell_unpack(cell_t *dst, const uint8_t *src, bool wide_circ_ids);
// Writes CELL's header into OUT (at least VAR_CELL_MAX_HEADER_SIZE bytes)
// and returns its length, 7 or 5.
size_t var_cell_pack_header(const var_cell_t *cell, uint8_t *out,
                            bool wide_circ_ids);
