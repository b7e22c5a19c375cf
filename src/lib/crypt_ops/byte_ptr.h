// The unsigned-byte views of char buffers that byte-oriented calls
// (OpenSSL's and our own primitives) take. Pure functions; any thread.
#pragma once

#include <cstdint>

inline const uint8_t *byte_ptr(const char *p) {
  return reinterpret_cast<const uint8_t *>(p);
}
inline uint8_t *byte_ptr(char *p) { return reinterpret_cast<uint8_t *>(p); }
