// Process-wide set-up the manager's tests share: the hash key that name
// maps and frozen configuration managers need, and the logger that
// reports failures. Done once per process.
#pragma once

#include "ext/siphash/siphash.h"
#include "lib/log/log.h"

inline void prepare_process() {
  static const bool ready = [] {
    const uint8_t key[16] = {9, 8, 7};
    sipkey k = sipkey_from_bytes(key);
    siphash_set_global_key(&k);
    init_logging(1);
    return true;
  }();
  (void)ready;
}
