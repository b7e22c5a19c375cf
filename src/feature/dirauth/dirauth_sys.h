// The directory authority's row of the subsystem table ("dirauth",
// level 70).
#pragma once

#include "lib/subsys/subsys.h"

extern const subsys_fns_t sys_dirauth;
