// The onion-service row of the subsystem table ("hs", level 51). Its
// state is made by hs_init and freed by hs_free_all; the row offers the
// services' metrics stores.
#pragma once

#include "lib/subsys/subsys.h"

extern const subsys_fns_t sys_hs;
