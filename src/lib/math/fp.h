// Floating-point helpers: rounding and saturating conversion of doubles to
// integers, and the platform's classification. Pure functions; any thread.
#pragma once

#include <cstdint>

// Natural logarithm.
double vek_mathlog(double d);
// Nearest integer, halves away from zero; values outside the result type
// saturate and NaN gives 0.
long vek_lround(double d);
int64_t vek_llround(double d);
// NaN: 0. Finite with magnitude below 2^63: truncated toward zero.
// Otherwise INT64_MIN when the sign bit is set, else INT64_MAX.
int64_t clamp_double_to_int64(double number);
int vek_isinf(double x);
int vek_isfinite(double x);
