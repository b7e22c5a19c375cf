/*
 * Finds the highest set bit, rounds to powers of two with it, and counts bits by nibble.
 */
#include "lib/intmath/bits.h"

int vek_log2(uint64_t x) {
  // __builtin_clzll is undefined for 0.
  if (x == 0)
    return 0;
  return 63 - __builtin_clzll(x);
}

uint64_t round_to_power_of_2(uint64_t x) {
  if (x == 0)
    return 1;
  uint64_t low = uint64_t(1) << vek_log2(x);
  // Doubling 2^63 would wrap to 0.
  if (low == (uint64_t(1) << 63))
    return low;
  uint64_t high = low << 1;
  return (high - x < x - low) ? high : low;
}

int n_bits_set_u8(uint8_t b) {
  static constexpr uint8_t kBitsInNibble[16] = {0, 1, 1, 2, 1, 2, 2, 3,
                                                1, 2, 2, 3, 2, 3, 3, 4};
  return kBitsInNibble[b & 0x0f] + kBitsInNibble[b >> 4];
}
