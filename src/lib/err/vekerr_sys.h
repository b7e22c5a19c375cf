// The error subsystem's row of the subsystem table ("err", level -99): it
// installs the crash handler first of all subsystems and removes it last.
#pragma once

#include "lib/subsys/subsys.h"

extern const subsys_fns_t sys_vekerr;
