/*
 * Ties the standard store's start and cleanup to the subsystem table, with a wrapper supplying the
 * status that metrics_init does not return.
 */
#include "feature/metrics/metrics_sys.h"

#include "feature/metrics/metrics.h"

namespace {

int subsys_metrics_initialize(void) {
  metrics_init();
  return 0;
}

}  // namespace

const subsys_fns_t sys_metrics = {
    .name = "metrics",
    .location = "src/feature/metrics/metrics_sys.cc",
    .supported = true,
    .level = 99,
    .initialize = subsys_metrics_initialize,
    .shutdown = metrics_cleanup,
    .get_metrics = metrics_get_stores,
};
