// The multipath subsystem's row of the subsystem table ("conflux", level
// 10): it creates the set pools at start-up. The pools are freed by the
// daemon's global teardown (conflux_pool_free_all), not by this row.
#pragma once

#include "lib/subsys/subsys.h"

extern const subsys_fns_t sys_conflux;
