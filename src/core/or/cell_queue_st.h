// The queues of cells waiting to go out on a channel: each circuit keeps one
// toward each of its channels (packed cells), and each channel's circuit
// multiplexer keeps one of pending DESTROY cells. A queue owns its entries.
// Main thread only.
//
// Not built yet: the queues hold entries and counts only; the memory
// accounting and the out-of-memory stamps of queued cells arrive with the
// relay-cell road.
#pragma once

#include <cstdint>

#include "core/or/cell_wire.h"

// A cell in its wire form, waiting in a circuit's queue.
struct packed_cell_t {
  packed_cell_t *next;          // next in its queue; null at the tail
  uint32_t inserted_timestamp;  // coarse stamp when it was queued
  char body[CELL_MAX_NETWORK_SIZE];
};

// FIFO of packed cells; owns them.
struct cell_queue_t {
  packed_cell_t *head;
  packed_cell_t *tail;
  int n;  // cells queued
};

// A DESTROY cell not yet sent: the circuit id and the reason byte.
struct destroy_cell_t {
  destroy_cell_t *next;  // next in its queue; null at the tail
  uint32_t circid;
  uint32_t timestamp;  // coarse stamp when it was queued
  uint8_t reason;
};

// FIFO of pending DESTROY cells; owns them.
struct destroy_cell_queue_t {
  destroy_cell_t *head;
  destroy_cell_t *tail;
  int n;  // entries queued
};
