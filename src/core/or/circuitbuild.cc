// No circuit is built yet, so none waits for a better guard.
#include "core/or/circuitbuild.h"

void circuit_upgrade_circuits_from_guard_wait(void) {}
