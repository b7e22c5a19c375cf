// The subsystem row of the monotonic clocks ("time"): its initialize hook
// runs monotime_init.
#pragma once

#include "lib/subsys/subsys.h"

extern const subsys_fns_t sys_time;
