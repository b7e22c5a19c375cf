// Test helper: installs a fixed process-wide SipHash key, once per process
// (installing a second key ends the process). Maps, name maps and frozen
// configuration managers need it before they hash anything. Header-only;
// link vek_ext_siphash.
#pragma once

#include "ext/siphash/siphash.h"

inline void test_install_siphash_key() {
  static const bool installed = [] {
    const sipkey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    siphash_set_global_key(&key);
    return true;
  }();
  (void)installed;
}
