// Logging set-up and the bug-report check of the harnesses.
#include "driver/fuzz_util.h"

#include "lib/err/util_bug.h"
#include "lib/log/log.h"

#include <cstdlib>

// The guard notes the bug-report count when it is built, once logging has started, and aborts the
// run if the count differs when it is destroyed.
void fuzz_init_logging(void) {
  static bool started = false;
  if (started)
    return;
  started = true;
  init_logging(1);
  if (std::getenv("VEK_FUZZ_LOG"))
    add_default_log(LOG_DEBUG);
}

fuzz_bug_guard::fuzz_bug_guard()
    : count_at_start_((fuzz_init_logging(), vek_bug_get_count())) {}

fuzz_bug_guard::~fuzz_bug_guard() {
  fuzz_require(vek_bug_get_count() == count_at_start_,
               "the input reached a bug report");
}
