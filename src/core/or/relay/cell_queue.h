// Operations on the cell queues of core/or/relay/cell_queue_st.h (initialising
// and clearing a circuit's queue are in core/or/relay/relay.h). Every queue
// owns its entries; popped entries belong to the caller. Every packed cell
// alive is counted, so that queued memory can be reclaimed when it grows
// too large. Main thread only.
#pragma once

#include <cstdint>

#include "core/or/relay/cell_queue_st.h"

struct cell_t;

// A zero-filled packed cell, owned by the caller until queued.
packed_cell_t *packed_cell_new(void);
// Frees CELL (accepts null).
void packed_cell_free_(packed_cell_t *cell);
inline void packed_cell_free(packed_cell_t *&cell) {
  packed_cell_free_(cell);
  cell = nullptr;
}
// Packed cells alive now (made by packed_cell_new, not yet freed).
uint64_t packed_cells_allocated(void);

// Queues CELL (owned by QUEUE from now on) at the tail, stamped now.
void cell_queue_append(cell_queue_t *queue, packed_cell_t *cell);
// Packs a copy of CELL for a link with or without WIDE_CIRC_IDS and queues
// it at the tail of QUEUE, stamped now.
void cell_queue_append_packed_copy(cell_queue_t *queue, const cell_t *cell,
                                   bool wide_circ_ids);
// Takes the head of QUEUE (the caller owns it), or null when empty.
packed_cell_t *cell_queue_pop(cell_queue_t *queue);

// The circuit id in CELL's body: 4 bytes with wide ids, else 2.
uint32_t packed_cell_get_circid(const packed_cell_t *cell, bool wide_circ_ids);

void destroy_cell_queue_init(destroy_cell_queue_t *queue);
// Frees every entry and empties QUEUE.
void destroy_cell_queue_clear(destroy_cell_queue_t *queue);
// Queues a DESTROY for CIRCID with REASON at the tail, stamped now.
void destroy_cell_queue_append(destroy_cell_queue_t *queue, uint32_t circid,
                               uint8_t reason);
// Takes the head of QUEUE (the caller frees it with vek_free), or null.
destroy_cell_t *destroy_cell_queue_pop(destroy_cell_queue_t *queue);
