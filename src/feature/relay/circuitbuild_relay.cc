// Answering CREATE cells is not built yet (see the header).
#include "feature/relay/circuitbuild_relay.h"

int onionskin_answer(or_circuit_t *, const created_cell_t *,
                     relay_crypto_alg_t, const uint8_t *, size_t,
                     const uint8_t *) {
  return -1;
}
