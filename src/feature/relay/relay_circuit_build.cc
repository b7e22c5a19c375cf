// Answering a CREATE is not built yet (see the header).
#include "feature/relay/relay_circuit_build.h"

int onionskin_answer(or_circuit_t *, const created_cell_t *, int,
                     const uint8_t *, size_t, const uint8_t *) {
  return -1;
}
