/*
 * Keeps a single atomic copy of the clock that readers load without locking and update_approx_time
 * overwrites. The subsystem's initialize hook stores the first real value; until then readers get
 * 0.
 */
#include "lib/wallclock/approx_time.h"

#include <atomic>

#include "lib/wallclock/wallclock_sys.h"

namespace {
// One aligned word: relaxed loads and stores are all readers need.
std::atomic<time_t> cached_approx_time{0};
// Refuses to build where the atomic would need a hidden lock.
static_assert(std::atomic<time_t>::is_always_lock_free);
}  // namespace

time_t approx_time(void) {
  return cached_approx_time.load(std::memory_order_relaxed);
}

void update_approx_time(time_t now) {
  cached_approx_time.store(now, std::memory_order_relaxed);
}

static int subsys_wallclock_initialize(void) {
  update_approx_time(time(nullptr));
  return 0;
}

const subsys_fns_t sys_wallclock = {
    .name = "wallclock",
    .location = "src/lib/wallclock/approx_time.cc",
    .supported = true,
    .level = -98,
    .initialize = subsys_wallclock_initialize,
};
