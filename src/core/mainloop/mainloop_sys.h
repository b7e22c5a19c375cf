// The main loop's row of the subsystem table ("mainloop", level 5).
#pragma once

#include "lib/subsys/subsys.h"

extern const subsys_fns_t sys_mainloop;
