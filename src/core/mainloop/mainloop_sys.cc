// Subsystem row of the main loop: it registers the main loop's periodic
// events, frees the loop's state at exit, and owns the "mainloop_state"
// block of the state file, which keeps the network participation across
// restarts.
#include "core/mainloop/mainloop_sys.h"

#include <ctime>

#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_periodic.h"
#include "core/mainloop/mainloop_state.h"
#include "core/mainloop/netstatus.h"
#include "lib/err/util_bug.h"

namespace {

mainloop_state_t *checked_block(void *block) {
  auto *state = static_cast<mainloop_state_t *>(block);
  vek_assert(state->magic == MAINLOOP_STATE_MAGIC);
  return state;
}

int mainloop_set_state(void *block) {
  netstatus_load_from_state(checked_block(block), time(nullptr));
  return 0;
}

int mainloop_flush_state(void *block) {
  netstatus_flush_to_state(checked_block(block), time(nullptr));
  return 0;
}

}  // namespace

const subsys_fns_t sys_mainloop = {
    .name = "mainloop",
    .location = "src/core/mainloop/mainloop_sys.cc",
    .supported = true,
    .level = 5,
    .initialize = initialize_periodic_events,
    .shutdown = vek_mainloop_free_all,
    .state_format = &mainloop_state_fmt,
    .set_state = mainloop_set_state,
    .flush_state = mainloop_flush_state,
};
