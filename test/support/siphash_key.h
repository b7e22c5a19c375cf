// Test helper: installs a fixed process-wide SipHash key unless a key is
// installed already (by an earlier call or the crypto start-up; installing
// a second key ends the process). Maps, name maps and frozen configuration
// managers need it before they hash anything. Header-only; link
// vek_ext_siphash.
#pragma once

#include "ext/siphash/siphash.h"

inline void test_install_siphash_key() {
  if (siphash_global_key_is_set())
    return;
  const sipkey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  siphash_set_global_key(&key);
}
