// The subsystem row of the approximate time ("wallclock"): its initialize
// hook sets the approximate time to the current time.
#pragma once

#include "lib/subsys/subsys.h"

extern const subsys_fns_t sys_wallclock;
