// No circuit exists yet: every sweep finds nothing.
#include "core/or/circuituse.h"

void circuit_expire_building(void) {}

void circuit_expire_waiting_for_better_guard(void) {}

void circuit_build_needed_circs(time_t) {}

void circuit_expire_old_circs_as_needed(time_t) {}

void circuit_expire_old_circuits_serverside(time_t) {}
