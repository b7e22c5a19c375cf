/*
 * Serialises a fixed cell for a link; a narrow id keeps only its low 16 bits, so 0x00011234 goes
 * out as 12 34.
 */
#include "core/or/cell_wire.h"

#include <cstring>

void cell_pack(uint8_t *dst, const cell_t *cell, bool wide_circ_ids) {
  if (wide_circ_ids) {
    *dst++ = uint8_t(cell->circ_id >> 24);
    *dst++ = uint8_t(cell->circ_id >> 16);
  }
  *dst++ = uint8_t(cell->circ_id >> 8);
  *dst++ = uint8_t(cell->circ_id);
  *dst++ = cell->command;
  memcpy(dst, cell->payload, CELL_PAYLOAD_SIZE);
  // The narrow form ends at 2 + 1 + 509 = 512 bytes.
  if (!wide_circ_ids)
    memset(dst + CELL_PAYLOAD_SIZE, 0, 2);
}
