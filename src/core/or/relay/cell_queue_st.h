// The queues of cells waiting to go out on a channel: each circuit keeps one
// toward each of its channels (packed cells), and each channel's circuit
// multiplexer keeps one of pending DESTROY cells. A queue owns its entries.
// Main thread only.
#pragma once

#include <cstdint>

#include "core/or/relay/packed_cell_st.h"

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

// One cell leaving a circuit queue, as the testing cell-statistics event
// reports it. Owned by the circuit's list of entries.
struct testing_cell_stats_entry_t {
  uint8_t command;
  unsigned waiting_time : 22;  // in units of 10 ms
  unsigned removed : 1;        // left the queue (rather than entered it)
  unsigned exitward : 1;       // queued toward the next hop
};
