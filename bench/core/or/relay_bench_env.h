// Process set-up shared by the relay-path benchmarks, run once: logging
// off the console, a fixed siphash key, the monotonic clock, the fast
// random generator, the EWMA settings and installed default options whose
// memory ceiling no benchmark reaches. With a scheduler type (a
// SCHEDULER_* value) the options name it and the scheduler is started on
// a fresh event loop.
#pragma once

#include <cstdint>
#include <optional>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_st.h"
#include "core/or/sched/circuitmux_ewma.h"
#include "core/or/sched/scheduler.h"
#include "ext/siphash/siphash.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/time/compat_time.h"

inline void relay_bench_env_init(std::optional<int> scheduler_type) {
  static const bool ready = [scheduler_type] {
    init_logging(1);
    const sipkey key = {0x1122334455667788ull, 0x99aabbccddeeff00ull};
    siphash_set_global_key(&key);
    monotime_init();
    crypto_early_init();
    cmux_ewma_set_options(nullptr, nullptr);
    options_mgr_for_test();
    or_options_t *options = options_new();
    options_init(options);
    options->MaxMemInQueues_ = uint64_t(1) << 40;
    options->MaxMemInQueues_low_thresh = uint64_t(3) << 38;
    if (scheduler_type) {
      options->Schedulers_ = smartlist_new();
      auto *type = static_cast<int *>(vek_malloc(sizeof(int)));
      *type = *scheduler_type;
      smartlist_add(options->Schedulers_, type);
    }
    or_options_free_(options_swap_global(options));
    if (scheduler_type) {
      vek_libevent_cfg_t cfg{};
      vek_libevent_initialize(&cfg);
      scheduler_init();
    }
    return true;
  }();
  (void)ready;
}
