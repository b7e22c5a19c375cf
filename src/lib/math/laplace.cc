/*
 * Evaluates the inverse Laplace cdf at a given probability, saturates it to int64 and adds it to a
 * signal.
 */
#include "lib/math/laplace.h"

#include <cmath>

#include "lib/err/util_bug.h"
#include "lib/math/fp.h"

int64_t sample_laplace_distribution(double mu, double b, double p) {
  vek_assert(p >= 0.0 && p < 1.0);
  if (p <= 0.0) return INT64_MIN;
  const double sign = p > 0.5 ? 1.0 : -1.0;
  // With p = 0.75 the logarithm is ln 0.5, giving mu + b * ln 2.
  const double result =
      mu - b * sign * vek_mathlog(1.0 - 2.0 * std::fabs(p - 0.5));
  return clamp_double_to_int64(result);
}

int64_t add_laplace_noise(int64_t signal, double random, double delta_f,
                          double epsilon) {
  vek_assert(epsilon > 0.0 && epsilon <= 1.0);
  vek_assert(delta_f > 0.0);
  const int64_t noise =
      sample_laplace_distribution(0.0, delta_f / epsilon, random);
  // Tested before adding, because signed overflow is undefined behaviour.
  if (noise > 0 && signal > INT64_MAX - noise) return INT64_MAX;
  if (noise < 0 && signal < INT64_MIN - noise) return INT64_MIN;
  return signal + noise;
}
