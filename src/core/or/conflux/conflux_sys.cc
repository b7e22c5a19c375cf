/*
 * Supplies the constant table row whose start-up callback creates the set pools and reports
 * success by returning 0.
 */
#include "core/or/conflux/conflux_sys.h"

#include "core/or/conflux/conflux_pool.h"

static int subsys_conflux_initialize(void) {
  conflux_pool_init();
  return 0;
}

const subsys_fns_t sys_conflux = {
    .name = "conflux",
    .location = "src/core/or/conflux/conflux_sys.cc",
    .supported = true,
    .level = 10,
    .initialize = subsys_conflux_initialize,
};
