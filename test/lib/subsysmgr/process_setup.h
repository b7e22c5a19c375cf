// Process-wide set-up the manager's tests share: the hash key that name
// maps and frozen configuration managers need, and the logger that
// reports failures. Done once per process.
#pragma once

#include "lib/log/log.h"
#include "support/siphash_key.h"

inline void prepare_process() {
  static const bool ready = [] {
    test_install_siphash_key();
    init_logging(1);
    return true;
  }();
  (void)ready;
}
