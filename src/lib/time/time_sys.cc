/*
 * Wraps the monotonic clock set-up in a subsystem descriptor whose initialize hook returns 0
 * unconditionally.
 */
#include "lib/time/time_sys.h"

#include "lib/time/compat_time.h"

static int subsys_time_initialize(void) {
  monotime_init();
  return 0;
}

const subsys_fns_t sys_time = {
    .name = "time",
    .location = "src/lib/time/time_sys.cc",
    .supported = true,
    .level = -80,
    .initialize = subsys_time_initialize,
};
