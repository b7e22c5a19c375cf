// The subsystem row of the TLS library ("vektls"). It is not supported in
// this build's table, so the manager never runs its shutdown hook and the
// contexts are left to process exit.
#pragma once

#include "lib/subsys/subsys.h"

extern const subsys_fns_t sys_vektls;
