// The daemon's table of subsystem rows, in start-up order. The process
// entry installs it in the subsystem manager (lib/subsysmgr). Read-only.
#pragma once

#include "lib/subsys/subsys.h"

extern const subsys_fns_t *const vek_subsystems[];
extern const unsigned n_vek_subsystems;
