// Arithmetic modulo l = 2^252 + 27742317777372353535851937790883648493, the
// order of the edwards25519 base point.
//
// Constant-time: safe on secret scalars. Scalars are 32-byte little-endian
// integers; inputs may be any 256-bit value, outputs are fully reduced.
// Pure functions; any thread.
#pragma once

#include <cstdint>

// out = in mod l, for a 64-byte little-endian input (a SHA-512 output).
void edx_sc_reduce64(uint8_t out[32], const uint8_t in[64]);

// out = (a * b + c) mod l.
void edx_sc_muladd(uint8_t out[32], const uint8_t a[32], const uint8_t b[32],
                   const uint8_t c[32]);

// Clamps a secret or blinding scalar in place, as X25519 and Ed25519 both
// do: byte 0 AND 248, byte 31 AND 63, then OR 64.
inline void edx_clamp(uint8_t s[32]) {
  s[0] &= 248;
  s[31] &= 63;
  s[31] |= 64;
}
