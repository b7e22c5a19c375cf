// The child processes' subsystem row.
#include "lib/process/process_sys.h"

#include "lib/process/process.h"

namespace {

// Returning 0 reports success to the subsystem table; process_init gives this function no result
// to pass on.
int subsys_process_initialize(void) {
  process_init();
  return 0;
}

// Frees the processes that process_init's side still tracks.
void subsys_process_shutdown(void) { process_free_all(); }

}  // namespace

const subsys_fns_t sys_process = {
    .name = "process",
    .location = "src/lib/process/process_sys.cc",
    .supported = true,
    .level = -18,
    .initialize = subsys_process_initialize,
    .shutdown = subsys_process_shutdown,
};
