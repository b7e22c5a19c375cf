// A cell in its wire form, as circuit queues hold it and the channel's
// transport writes it: the body holds a fixed cell as a link with 4-byte
// circuit ids sends it (514 bytes); a narrow link sends the first 512.
#pragma once

#include <cstdint>

#include "core/or/channel/cell_wire.h"

struct packed_cell_t {
  packed_cell_t *next;          // next in its queue; null at the tail
  uint32_t inserted_timestamp;  // coarse stamp when it was queued
  char body[CELL_MAX_NETWORK_SIZE];
};
