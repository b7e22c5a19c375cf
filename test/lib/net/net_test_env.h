// Test helper: installs the process-wide SipHash key once, as the crypto
// start-up does before anything hashes.
#pragma once

#include "ext/siphash/siphash.h"

inline void net_test_set_hash_key() {
  static const bool done = [] {
    const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8,
                               9, 10, 11, 12, 13, 14, 15, 16};
    sipkey key = sipkey_from_bytes(bytes);
    siphash_set_global_key(&key);
    return true;
  }();
  (void)done;
}
