// Big-endian numbers at the front of the header bytes that the recognisers
// peek from a buffer. Any thread.
#pragma once

#include <cstdint>

inline uint16_t be16_at(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

inline uint32_t be32_at(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 |
         uint32_t(p[3]);
}
