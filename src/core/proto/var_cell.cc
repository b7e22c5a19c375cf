// Allocation of variable-length cells.
#include "core/proto/var_cell.h"

#include <cstddef>

#include "lib/malloc/malloc.h"

// Allocates, copies and frees cells whose header and payload share one block.
var_cell_t *var_cell_new(uint16_t len) {
  auto *cell = static_cast<var_cell_t *>(
      vek_malloc_zero(offsetof(var_cell_t, payload) + len));
  cell->payload_len = len;
  return cell;
}

var_cell_t *var_cell_copy(const var_cell_t *src) {
  if (!src)
    return nullptr;
  // The copy's size comes from payload_len, so SRC must really hold that many bytes.
  return static_cast<var_cell_t *>(
      vek_memdup(src, offsetof(var_cell_t, payload) + src->payload_len));
}

void var_cell_free_(var_cell_t *cell) { vek_free_(cell); }
