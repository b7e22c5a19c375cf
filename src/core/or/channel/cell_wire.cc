/*
 * Converts link cells between their structs and wire bytes; both packers begin with put_circ_id,
 * and every later position follows from the id width the caller passes, so both ends of a link
 * must agree on it.
 */
#include "core/or/channel/cell_wire.h"

#include <cstring>

#include "core/proto/var_cell.h"

namespace {

// Writes the circuit id, 4 or 2 bytes, and returns the bytes written.
size_t put_circ_id(uint8_t *dst, uint32_t circ_id, bool wide) {
  if (wide) {
    dst[0] = uint8_t(circ_id >> 24);
    dst[1] = uint8_t(circ_id >> 16);
    dst[2] = uint8_t(circ_id >> 8);
    dst[3] = uint8_t(circ_id);
    return 4;
  }
  // Only the low 16 bits are sent, so a narrow link needs ids of at most 65535.
  dst[0] = uint8_t(circ_id >> 8);
  dst[1] = uint8_t(circ_id);
  return 2;
}

}  // namespace

void cell_pack(uint8_t *dst, const cell_t *cell, bool wide_circ_ids) {
  size_t pos = put_circ_id(dst, cell->circ_id, wide_circ_ids);
  dst[pos++] = cell->command;
  memcpy(dst + pos, cell->payload, CELL_PAYLOAD_SIZE);
  pos += CELL_PAYLOAD_SIZE;
  // A narrow cell has filled 2 + 1 + 509 = 512 bytes here, so two are cleared; a wide one has
  // filled 514 and none are.
  memset(dst + pos, 0, CELL_MAX_NETWORK_SIZE - pos);
}

void cell_unpack(cell_t *dst, const uint8_t *src, bool wide_circ_ids) {
  size_t pos = 0;
  if (wide_circ_ids) {
    dst->circ_id = uint32_t(src[0]) << 24 | uint32_t(src[1]) << 16 |
                   uint32_t(src[2]) << 8 | src[3];
    pos = 4;
  } else {
    dst->circ_id = uint32_t(src[0]) << 8 | src[1];
    pos = 2;
  }
  dst->command = src[pos++];
  memcpy(dst->payload, src + pos, CELL_PAYLOAD_SIZE);
}

size_t var_cell_pack_header(const var_cell_t *cell, uint8_t *out,
                            bool wide_circ_ids) {
  size_t pos = put_circ_id(out, cell->circ_id, wide_circ_ids);
  out[pos++] = cell->command;
  // A length of 300 goes out as the bytes 1 and 44.
  out[pos++] = uint8_t(cell->payload_len >> 8);
  out[pos++] = uint8_t(cell->payload_len);
  return pos;
}
