// The relay's row of the subsystem table ("relay", level 50).
#pragma once

#include "lib/subsys/subsys.h"

extern const subsys_fns_t sys_relay;
