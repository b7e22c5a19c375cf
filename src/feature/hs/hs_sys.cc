/*
 * Describes the onion-service subsystem to the subsystem table: starting and stopping do nothing,
 * and metrics come from hs_metrics_get_stores.
 */
#include "feature/hs/hs_sys.h"

#include "feature/hs/hs_metrics.h"

namespace {

int subsys_hs_initialize(void) { return 0; }

void subsys_hs_shutdown(void) {}

}  // namespace

const subsys_fns_t sys_hs = {
    .name = "hs",
    .location = "src/feature/hs/hs_sys.cc",
    .supported = true,
    .level = 51,
    .initialize = subsys_hs_initialize,
    .shutdown = subsys_hs_shutdown,
    .get_metrics = hs_metrics_get_stores,
};
