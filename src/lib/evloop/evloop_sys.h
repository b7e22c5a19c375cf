// The event loop's row of the subsystem table ("evloop", level -20).
#pragma once

#include "lib/subsys/subsys.h"

extern const subsys_fns_t sys_evloop;
