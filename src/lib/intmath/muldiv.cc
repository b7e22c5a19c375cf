/*
 * Does unsigned arithmetic that stops at the type's maximum instead of wrapping, and reduces
 * fractions. The public rounding functions share one template.
 */
#include "lib/intmath/muldiv.h"

#include <limits>

#include "lib/err/vekerr.h"

namespace {

template <typename T>
T round_up_to_multiple(T number, T divisor) {
  raw_assert(divisor > 0);
  constexpr T kMax = std::numeric_limits<T>::max();
  // Tested before the addition, which could wrap. Otherwise 10 with divisor 8 becomes 17, loses 17
  // % 8 = 1 and gives 16.
  if (number > kMax - divisor + 1)
    return kMax;
  number += divisor - 1;
  number -= number % divisor;
  return number;
}

}  // namespace

uint32_t vek_add_u32_nowrap(uint32_t a, uint32_t b) {
  uint32_t sum;
  if (__builtin_add_overflow(a, b, &sum))
    return UINT32_MAX;
  return sum;
}

uint64_t vek_mul_u64_nowrap(uint64_t a, uint64_t b) {
  uint64_t product;
  if (__builtin_mul_overflow(a, b, &product))
    return UINT64_MAX;
  return product;
}

unsigned round_to_next_multiple_of(unsigned number, unsigned divisor) {
  return round_up_to_multiple(number, divisor);
}

uint32_t round_uint32_to_next_multiple_of(uint32_t number, uint32_t divisor) {
  return round_up_to_multiple(number, divisor);
}

uint64_t round_uint64_to_next_multiple_of(uint64_t number, uint64_t divisor) {
  return round_up_to_multiple(number, divisor);
}

int simplify_fraction64(uint64_t *numer, uint64_t *denom) {
  uint64_t a = *numer, b = *denom;
  // Euclid's algorithm, leaving the divisor in a: 12 and 18 go through (18, 12) and (12, 6) to (6,
  // 0), giving 2/3.
  while (b) {
    uint64_t t = a % b;
    a = b;
    b = t;
  }
  *numer /= a;
  *denom /= a;
  return 0;
}
