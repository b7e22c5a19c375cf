// No padding machine is built yet, so there is nothing to keep or free.
#include "core/or/circuitpadding.h"

void circpad_machines_init(void) {}

void circpad_new_consensus_params(const networkstatus_t *) {}

void circpad_machines_free(void) {}

void circpad_free_all(void) {}
