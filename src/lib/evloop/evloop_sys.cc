// The event loop's subsystem row: the base itself is created later, by the
// acts that follow the first options; the row seeds the library's random
// generator and frees the base at shutdown.
#include "lib/evloop/evloop_sys.h"

#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"

namespace {

int subsys_evloop_initialize(void) {
  if (vek_init_libevent_rng() < 0) {
    log_warn(LD_NET, "Problem initializing libevent RNG.");
    return -1;
  }
  return 0;
}

// Nothing to redo in a forked child.
void subsys_evloop_postfork(void) {}

void subsys_evloop_shutdown(void) { vek_libevent_free_all(); }

}  // namespace

const subsys_fns_t sys_evloop = {
    .name = "evloop",
    .location = "src/lib/evloop/evloop_sys.cc",
    .supported = true,
    .level = -20,
    .initialize = subsys_evloop_initialize,
    .postfork = subsys_evloop_postfork,
    .shutdown = subsys_evloop_shutdown,
};
