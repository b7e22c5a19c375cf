// Only the subsystems exist so far; modules without a row add their
// clean-up here as they arrive.
#include "app/main/shutdown.h"

#include "lib/subsysmgr/subsysmgr.h"

void vek_free_all(int postfork) {
  (void)postfork;
  subsystems_shutdown();
}

void vek_cleanup(void) { vek_free_all(0); }
