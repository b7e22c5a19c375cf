// The subsystem row of threading ("threads"): initialises threading and
// makes the initialising thread the main thread.
#pragma once

#include "lib/subsys/subsys.h"

extern const subsys_fns_t sys_threads;
