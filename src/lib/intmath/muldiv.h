// Saturating arithmetic and rounding to multiples, for counters and
// published statistics where a silent wrap would be wrong. Pure functions;
// any thread.
#pragma once

#include <cstdint>

// A + B, or UINT32_MAX when the sum would wrap.
uint32_t vek_add_u32_nowrap(uint32_t a, uint32_t b);
// A * B, or UINT64_MAX when the product would wrap.
uint64_t vek_mul_u64_nowrap(uint64_t a, uint64_t b);

// The smallest multiple of DIVISOR at or above NUMBER. The result is the
// type's maximum when NUMBER > max - DIVISOR + 1, i.e. whenever the
// intermediate NUMBER + DIVISOR - 1 would not fit. DIVISOR must be > 0.
unsigned round_to_next_multiple_of(unsigned number, unsigned divisor);
uint32_t round_uint32_to_next_multiple_of(uint32_t number, uint32_t divisor);
uint64_t round_uint64_to_next_multiple_of(uint64_t number, uint64_t divisor);

// Divides *NUMER and *DENOM by their greatest common divisor; returns 0.
// They must not both be 0.
int simplify_fraction64(uint64_t *numer, uint64_t *denom);
