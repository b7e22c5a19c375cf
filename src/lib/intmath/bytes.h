// Little-endian 64-bit loads and stores on byte arrays of any alignment.
// Pure functions; any thread.
#pragma once

#include <cstdint>

// The 64-bit word whose little-endian bytes are P[0..7].
constexpr uint64_t load_le64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = v << 8 | p[i];
  return v;
}

// Writes V to P[0..7], least significant byte first.
constexpr void store_le64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    p[i] = uint8_t(v >> (8 * i));
}
