// Test helper: installs a fresh, initialised options object as the global
// options for a scope (without acting on it) and puts the old one back
// afterwards. The process is awake, as a started one is: a process that
// has not yet decided whether to hibernate uses no network. Header-only;
// link vek_daemon.
#pragma once

#include <ctime>

#include "app/config/config.h"
#include "feature/hibernate/hibernate.h"
#include "lib/malloc/malloc.h"
#include "support/siphash_key.h"

class scoped_options {
 public:
  // CACHE_DIR (may be null) becomes the cache and data directory.
  explicit scoped_options(const char *cache_dir = nullptr) {
    test_install_siphash_key();
    or_options_t *o = options_new();
    options_init(o);
    if (cache_dir) {
      o->CacheDirectory_ = vek_strdup(cache_dir);
      o->DataDirectory_ = vek_strdup(cache_dir);
    }
    old_ = options_swap_global(o);
    consider_hibernation(time(nullptr));
  }
  ~scoped_options() { or_options_free_(options_swap_global(old_)); }
  scoped_options(const scoped_options &) = delete;
  scoped_options &operator=(const scoped_options &) = delete;

  or_options_t *get() { return get_options_mutable(); }

 private:
  or_options_t *old_;
};
