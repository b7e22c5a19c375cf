// Test helper for benchmarks and fuzzers: installs, once, fresh initialised
// options as the global options for the rest of the process (with the test
// SipHash key), optionally with a cache and data directory. Header-only;
// link vek_app_config.
#pragma once

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "lib/malloc/malloc.h"
#include "support/siphash_key.h"

// The options installed by the first call; CACHE_DIR (may be null) is
// used by that first call only.
inline or_options_t *install_process_options(const char *cache_dir = nullptr) {
  static or_options_t *const installed = [cache_dir] {
    test_install_siphash_key();
    or_options_t *options = options_new();
    options_init(options);
    if (cache_dir) {
      options->CacheDirectory_ = vek_strdup(cache_dir);
      options->DataDirectory_ = vek_strdup(cache_dir);
    }
    (void)options_swap_global(options);
    return options;
  }();
  return installed;
}
