// Field multiplications behind polyval.cc; private to this module.
// Every function returns A * B * x^-128 (or the aggregated form) reduced
// modulo the POLYVAL polynomial.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/crypt_ops/polyval.h"

// Montgomery-style reduction of the 256-bit carry-less product
// t3:t2:t1:t0 by x^128 (the shifts come from x^127 + x^126 + x^121 + 1).
inline pv_u128 pv_reduce(uint64_t t0, uint64_t t1, uint64_t t2, uint64_t t3) {
  const uint64_t q0 = t0;
  const uint64_t q1 = t1 ^ (q0 << 63) ^ (q0 << 62) ^ (q0 << 57);
  pv_u128 r;
  r.lo = t2 ^ q0 ^ (q0 >> 1) ^ (q0 >> 2) ^ (q0 >> 7) ^ (q1 << 63) ^ (q1 << 62) ^
         (q1 << 57);
  r.hi = t3 ^ q1 ^ (q1 >> 1) ^ (q1 >> 2) ^ (q1 >> 7);
  return r;
}

// Constant-time portable multiplication.
pv_u128 pv_mul_portable(pv_u128 a, pv_u128 b);

// True when the build has the instruction path and the CPU reports it.
bool pv_pclmul_available(void);
// The instruction path; only called when pv_pclmul_available() is true.
// It keeps the accumulator in a vector register for a whole call, since
// handing field elements between functions in general registers stalls
// every multiplication on a store-to-load round trip.
//
// Absorbs N bytes of DATA into *Y under the key H, as blocks with the last
// one zero-padded: with POW (H^8..H^2), up to eight blocks per reduction,
// else one at a time.
void pv_absorb_pclmul(pv_u128 *y, const pv_u128 *h, const pv_u128 *pow,
                      const uint8_t *data, size_t n);
// POW receives H^8..H^2 (H^8 first).
void pv_powers_pclmul(const pv_u128 *h, pv_u128 *pow);
