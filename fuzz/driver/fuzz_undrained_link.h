// One-time set-up for harnesses that feed cells and relay messages to
// circuits on an undrained link (core/or/undrained_link.h): call from
// LLVMFuzzerInitialize. Quiet logging, the monotonic clock (queued cells
// and new circuits take coarse stamps), the process options with a fixed
// hash key so runs repeat, the scheduler queued answers go to, this
// thread as the main one, crypto with curve25519, and the timer wheel.
// Returns the installed options for the harness to adjust. Header-only.
#pragma once

#include "app/config/or_options_st.h"
#include "core/or/undrained_link.h"
#include "driver/fuzz_util.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/evloop/timers.h"
#include "lib/thread/threads.h"
#include "lib/time/compat_time.h"
#include "support/process_options.h"

inline or_options_t *fuzz_init_undrained_link(void) {
  fuzz_init_logging();
  monotime_init();
  or_options_t *options = install_process_options();
  undrained_link_start_scheduler(options);
  set_main_thread();
  crypto_early_init();
  curve25519_init();
  timers_initialize();
  return options;
}
