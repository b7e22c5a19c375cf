// The bootstrap tracker's row of the subsystem table ("btrack", level 55).
#pragma once

#include "lib/subsys/subsys.h"

extern const subsys_fns_t sys_btrack;
