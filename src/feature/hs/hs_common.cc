#include "feature/hs/hs_common.h"

// No onion-service state exists before the subsystem is built.
void hs_init(void) {}

void hs_free_all(void) {}

void rend_process_relay_cell(circuit_t *, const crypt_path_t *, int, size_t,
                             const uint8_t *) {}
