// Operations on queued cells. Every queue owns its entries; a cell taken
// out belongs to the caller. Main thread only.
//
// Not built yet: the queues themselves; only a packed cell's life.
#pragma once

#include "core/or/packed_cell_st.h"

// A zero-filled packed cell, owned by the caller until queued.
packed_cell_t *packed_cell_new(void);
// Frees CELL (accepts null).
void packed_cell_free_(packed_cell_t *cell);
inline void packed_cell_free(packed_cell_t *&cell) {
  packed_cell_free_(cell);
  cell = nullptr;
}
