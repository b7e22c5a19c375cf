// The core relay logic's row of the subsystem table ("or", level 20): its
// periodic events, its publish/subscribe channels and its teardown.
#pragma once

#include "lib/subsys/subsys.h"

extern const subsys_fns_t sys_or;

// Registers the core relay logic's periodic events (the row's initialize
// hook). Always 0.
int or_register_periodic_events(void);
