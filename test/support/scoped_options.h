// Test helper: installs an options object as the global options for a
// scope and puts the old one back afterwards. By default the object is a
// fresh, initialised one (not acted on) and the process is awake, as a
// started one is: a process that has not yet decided whether to hibernate
// uses no network. A test that builds its own options (edited defaults, a
// bare object) installs them as they are, nothing else set up; the scope
// frees them or the caller keeps them. Header-only; link vek_daemon.
#pragma once

#include <ctime>

#include "app/config/config.h"
#include "feature/hibernate/hibernate.h"
#include "lib/malloc/malloc.h"
#include "support/siphash_key.h"

class scoped_options {
 public:
  // Who frees options the caller built: the scope (they come from
  // options_new) or the caller (they must outlive the scope).
  enum ownership { owned, borrowed };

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
  // OPTIONS: owned by the scope or borrowed, as WHO says.
  scoped_options(or_options_t *options, ownership who)
      : old_(options_swap_global(options)), frees_(who == owned) {}
  ~scoped_options() {
    or_options_t *mine = options_swap_global(old_);
    if (frees_)
      or_options_free_(mine);
  }
  scoped_options(const scoped_options &) = delete;
  scoped_options &operator=(const scoped_options &) = delete;

  or_options_t *get() { return get_options_mutable(); }

 private:
  or_options_t *old_;
  bool frees_ = true;
};
