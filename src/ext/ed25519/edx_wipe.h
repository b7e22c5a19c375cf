// Wiping of temporaries that held secret values, internal to ext/ed25519.
// Writes through a volatile pointer so the stores are not optimised away.
#pragma once

#include <cstddef>
#include <cstdint>

inline void edx_wipe(void *p, size_t n) {
  volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
  while (n--) *v++ = 0;
}
