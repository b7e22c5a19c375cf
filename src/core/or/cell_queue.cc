#include "core/or/cell_queue.h"

#include "lib/malloc/malloc.h"

packed_cell_t *packed_cell_new(void) {
  return static_cast<packed_cell_t *>(vek_malloc_zero(sizeof(packed_cell_t)));
}

void packed_cell_free_(packed_cell_t *cell) { vek_free(cell); }
