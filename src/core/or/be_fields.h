// Reading and writing the big-endian 16- and 32-bit fields of cells and
// relay message bodies (lengths, ids, addresses, TTLs, flags). The caller
// checks the length.
#pragma once

#include <cstdint>

inline uint16_t get_u16_be(const uint8_t *p) {
  return uint16_t(p[0] << 8 | p[1]);
}

inline void put_u16_be(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

inline uint32_t get_u32_be(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 |
         uint32_t(p[3]);
}

inline void put_u32_be(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
