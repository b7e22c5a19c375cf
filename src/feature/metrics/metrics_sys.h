// The metrics row of the subsystem table ("metrics", level 99): starts
// and frees the standard store and hands out its stores.
#pragma once

#include "lib/subsys/subsys.h"

extern const subsys_fns_t sys_metrics;
