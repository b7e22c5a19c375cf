// The subsystem row of the logger ("log"): starts logging with the
// start-up queue, frees the destinations at shutdown, and reports the bug
// counter as the metric "vek_bug_reached_count".
#pragma once

#include "lib/subsys/subsys.h"

extern const subsys_fns_t sys_logging;
