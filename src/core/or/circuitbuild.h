// Building origin circuits hop by hop. Main thread only.
//
// Not built yet: no circuit is ever built, so none waits for a better
// guard.
#pragma once

// Lets the circuits that waited for a better guard be used when no better
// guard can succeed any more. Now: no circuit waits.
void circuit_upgrade_circuits_from_guard_wait(void);
