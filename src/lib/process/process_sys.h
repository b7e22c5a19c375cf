// The child processes' row of the subsystem table ("process", level -18).
#pragma once

#include "lib/subsys/subsys.h"

extern const subsys_fns_t sys_process;
