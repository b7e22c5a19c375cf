// A queued cell in its wire form, as circuit queues hold it.
//
// Not built yet: circuit cell queues; only the record the TLS channel
// writes from.
#pragma once

#include <cstddef>

// A fixed cell on the wire: a 4-byte circuit id, command, payload (a
// narrow link sends the first 512 bytes).
inline constexpr size_t CELL_MAX_NETWORK_SIZE = 514;

struct packed_cell_t {
  char body[CELL_MAX_NETWORK_SIZE];
};
