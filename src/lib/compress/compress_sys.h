// The subsystem row of compression ("compress"): zeroes the allocation
// counters at start-up.
#pragma once

#include "lib/subsys/subsys.h"

extern const subsys_fns_t sys_compress;
