// The per-circuit queue of packed cells waiting to go out on one channel,
// and its cells. The relay-cell code owns the cells of a queue; the queue
// is embedded in its circuit. Main thread only.
//
// Not built yet: the queue operations beyond init, clear and the memory
// cost (core/or/relay.h); the relay-cell road that fills queues arrives
// with the relay-cell subsystem.
#pragma once

#include <cstdint>

// Bytes of a cell in its wire form with a 4-byte circuit id.
inline constexpr int CELL_MAX_NETWORK_SIZE = 514;

struct packed_cell_t {
  packed_cell_t *next;          // next cell of the queue, null at the end
  uint32_t inserted_timestamp;  // coarse monotonic stamp of queuing
  char body[CELL_MAX_NETWORK_SIZE];
};

// FIFO of packed cells.
struct cell_queue_t {
  packed_cell_t *head;  // owned; null when empty
  packed_cell_t *tail;  // last cell, null when empty
  int n;                // cells queued
};
