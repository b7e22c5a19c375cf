// Uniform, exponential and logistic building blocks of the distributions.
#include <atomic>
#include <cmath>

#include "lib/crypt_ops/crypto_rand.h"
#include "lib/math/prob_distr.h"
#include "lib/math/prob_distr_internal.h"

namespace {

std::atomic<uint32_t (*)(void)> u32_source_for_testing{nullptr};

// ln(2^-53): below it, 1 / (1 + e^-x) and e^x agree to the last bit.
constexpr double kLogisticTail = 36.7368005696771;
constexpr double kLogitLow = 0.2689414213699951;        // 1/(1+e)
constexpr double kLogitHigh = 0.7310585786300049;       // 1 - 1/(1+e)
constexpr double kLogithalfSmall = 0.2310585786300049;  // 1/2 - 1/(1+e)
// The most zero words random_uniform_01 reads before giving 0.
constexpr uint32_t kMaxZeroBits = 1088;

}  // namespace

void prob_distr_set_u32_source_for_testing(uint32_t (*source)(void)) {
  u32_source_for_testing.store(source, std::memory_order_relaxed);
}

uint32_t dist_draw_u32(void) {
  uint32_t (*source)(void) =
      u32_source_for_testing.load(std::memory_order_relaxed);
  if (source) return source();
  return crypto_fast_rng_get_u32(get_thread_fast_rng());
}

double random_uniform_01(void) {
  // The exponent follows a geometric law: count leading zero bits.
  uint32_t z = 0, x;
  while ((x = dist_draw_u32()) == 0) {
    if (z >= kMaxZeroBits) return 0;
    z += 32;
  }
  z += uint32_t(__builtin_clz(x));
  // Top bit forced for a normal significand, lowest bit forced so the one
  // rounding step cannot tie.
  const uint32_t hi = dist_draw_u32() | 0x80000000u;
  const uint32_t lo = dist_draw_u32() | 0x00000001u;
  const double s = double((uint64_t(hi) << 32) | lo);
  return std::ldexp(s, -(64 + int(z)));
}

double sample_exponential(uint32_t s, double u) {
  const double q = u / 2;
  // The fair bit picks the half of the interval whose logarithm is exact.
  if (s & 1) return -std::log1p(-q);
  return -std::log(q);
}

double logistic(double x) {
  if (x <= -kLogisticTail) return std::exp(x);
  if (x <= kLogisticTail) return 1 / (1 + std::exp(-x));
  return 1;
}

double logit(double p) {
  if (kLogitLow <= p && p <= kLogitHigh) return -std::log1p((1 - 2 * p) / p);
  return std::log(p / (1 - p));
}

double logithalf(double x) {
  if (std::fabs(x) <= kLogithalfSmall) return std::log1p(2 * x / (0.5 - x));
  return std::log((0.5 + x) / (0.5 - x));
}
