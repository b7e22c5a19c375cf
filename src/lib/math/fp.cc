/*
 * Converts in two steps, rounding as a double and then clamping, so the final integer casts see
 * only values that fit.
 */
#include "lib/math/fp.h"

#include <climits>
#include <cmath>

namespace {

// Halves away from zero, as a double.
double round_half_away(double d) {
  return d > 0 ? std::trunc(d + 0.5) : std::ceil(d - 0.5);
}

}  // namespace

double vek_mathlog(double d) { return std::log(d); }

long vek_lround(double d) {
  static_assert(sizeof(long) == sizeof(int64_t));
  return long(clamp_double_to_int64(round_half_away(d)));
}

int64_t vek_llround(double d) {
  return clamp_double_to_int64(round_half_away(d));
}

int64_t clamp_double_to_int64(double number) {
  if (std::isnan(number)) return 0;
  int exponent;
  std::frexp(number, &exponent);
  // frexp reports 2^63 as 0.5 * 2^64, so exponent 63 is the largest that fits. Exactly -2^63 also
  // saturates, to the same INT64_MIN.
  if (std::isfinite(number) && exponent <= 63) return int64_t(number);
  return std::signbit(number) ? INT64_MIN : INT64_MAX;
}

int vek_isinf(double x) { return std::isinf(x) ? 1 : 0; }

int vek_isfinite(double x) { return std::isfinite(x) ? 1 : 0; }
