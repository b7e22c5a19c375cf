// The DoS mitigation's row of the subsystem table ("dos", level 21).
#pragma once

#include "lib/subsys/subsys.h"

extern const subsys_fns_t sys_dos;
