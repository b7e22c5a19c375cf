// A queued cell in its wire form, as circuit queues hold it.
//
// Not built yet: circuit cell queues; only the record the TLS channel
// writes from.
#pragma once

// The body holds a fixed cell as a link with 4-byte circuit ids sends it
// (514 bytes); a narrow link sends the first 512.
struct packed_cell_t {
  char body[514];
};
