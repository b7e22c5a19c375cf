// No multipath set is made yet, so the pools are always empty.
#include "core/or/conflux_pool.h"

void conflux_notify_shutdown(void) {}

void conflux_pool_free_all(void) {}
