// The six distribution kinds. Samplers draw in a fixed order (documented
// per kind), which tests rely on.
#include "lib/math/prob_distr.h"

#include <cmath>

#include "lib/err/util_bug.h"
#include "lib/math/prob_distr_internal.h"

namespace {

// These split the logistic sampler at the points where logit is -1 and 1: each tail holds 1/(1+e)
// of the probability, and the centre holds the rest.
constexpr double kOnePlusE = 3.7182818284590455;              // 1 + e
constexpr double kTwoOverOnePlusE = 0.5378828427399902;       // 2/(1+e)
constexpr double kHalfMinusInvOnePlusE = 0.2310585786300049;  // 1/2 - 1/(1+e)

// The record behind DIST, after checking that it belongs to OPS.
template <typename T>
const T *checked(const dist_t *dist, const dist_ops_t &ops) {
  // Kinds are told apart by the address of their table, so a copied table would fail here. The
  // cast below relies on dist_t being the first member of each record.
  vek_assertf(dist->ops == &ops, "obj->ops == &%s ops", ops.name);
  return reinterpret_cast<const T *>(dist);
}

// Uniform: u.
double uniform_sample(const dist_t *d) {
  const auto *o = checked<uniform_t>(d, uniform_ops);
  const double u = random_uniform_01();
  const double a = o->a, b = o->b;
  // When zero lies in the range, b - a could overflow: -1e308 and 1e308 differ by more than a
  // double can hold. The weighted sum never forms that difference.
  if ((a <= 0 && 0 <= b) || (b <= 0 && 0 <= a)) return (1 - u) * a + u * b;
  // The uniform value can be exactly 1, and a + (b - a) may round to something other than b, so
  // that end is returned directly.
  return u >= 1 ? b : a + (b - a) * u;
}
double uniform_cdf(const dist_t *d, double x) {
  const auto *o = checked<uniform_t>(d, uniform_ops);
  if (x < o->a) return 0;
  // Reached only with a <= x < b, so the divisor is positive even if a caller passes a == b.
  if (x < o->b) return (x - o->a) / (o->b - o->a);
  return 1;
}
double uniform_sf(const dist_t *d, double x) {
  const auto *o = checked<uniform_t>(d, uniform_ops);
  if (x > o->b) return 0;
  if (x > o->a) return (o->b - x) / (o->b - o->a);
  return 1;
}
double uniform_icdf(const dist_t *d, double p) {
  const auto *o = checked<uniform_t>(d, uniform_ops);
  const double w = o->b - o->a;
  // Measures from the nearer end, so p = 0 gives exactly a and p = 1 exactly b. On [2, 10], p =
  // 0.25 gives 2 + 2 = 4 and p = 0.75 gives 10 - 2 = 8.
  return p < 0.5 ? o->a + w * p : o->b - w * (1 - p);
}
double uniform_isf(const dist_t *d, double p) {
  const auto *o = checked<uniform_t>(d, uniform_ops);
  const double w = o->b - o->a;
  return p < 0.5 ? o->b - w * p : o->a + w * (1 - p);
}

// Logistic: s, then t, then u.
double logistic_sample(const dist_t *d) {
  const auto *o = checked<logistic_t>(d, logistic_ops);
  const uint32_t s = dist_draw_u32();
  const double t = random_uniform_01();
  const double u = random_uniform_01();
  // t chooses between the tails and the centre, and u places the value inside that part. At u = 1
  // the tail branch gives -1 and the centre branch 1, so the pieces meet once the low bit of s
  // picks the sign. Both uniforms are drawn before the choice, so it does not affect how many
  // words are consumed.
  const double r = t <= kTwoOverOnePlusE ? logit(u / kOnePlusE)
                                         : logithalf(u * kHalfMinusInvOnePlusE);
  return (s & 1) ? o->mu - o->sigma * r : o->mu + o->sigma * r;
}
double logistic_cdf(const dist_t *d, double x) {
  const auto *o = checked<logistic_t>(d, logistic_ops);
  return logistic((x - o->mu) / o->sigma);
}
double logistic_sf(const dist_t *d, double x) {
  const auto *o = checked<logistic_t>(d, logistic_ops);
  // Uses the symmetry 1 - logistic(y) = logistic(-y). Subtracting the cdf from 1 would give 0 at y
  // = 40, where this still returns e^-40.
  return logistic(-(x - o->mu) / o->sigma);
}
double logistic_icdf(const dist_t *d, double p) {
  const auto *o = checked<logistic_t>(d, logistic_ops);
  return o->mu + o->sigma * logit(p);
}
double logistic_isf(const dist_t *d, double p) {
  const auto *o = checked<logistic_t>(d, logistic_ops);
  // logit(1 - p) equals -logit(p), so the upper quantile needs no 1 - p, which would lose a tiny
  // p.
  return o->mu - o->sigma * logit(p);
}

// Log-logistic: s, then u.
double log_logistic_sample(const dist_t *d) {
  const auto *o = checked<log_logistic_t>(d, log_logistic_ops);
  const uint32_t s = dist_draw_u32();
  const double q = random_uniform_01() / 2;
  // q lies in [0, 0.5] and the low bit of s selects the upper or lower half of the distribution.
  // For q = 0.25 the odds are 3 or 1/3.
  const double ratio = (s & 1) ? (1 - q) / q : q / (1 - q);
  return o->alpha * std::pow(ratio, 1 / o->beta);
}
double log_logistic_cdf(const dist_t *d, double x) {
  const auto *o = checked<log_logistic_t>(d, log_logistic_ops);
  // The cdf and sf differ only in the sign of the exponent, so neither is computed by subtracting
  // from 1. Both give 1/2 at x = alpha.
  return 1 / (1 + std::pow(x / o->alpha, -o->beta));
}
double log_logistic_sf(const dist_t *d, double x) {
  const auto *o = checked<log_logistic_t>(d, log_logistic_ops);
  return 1 / (1 + std::pow(x / o->alpha, o->beta));
}
double log_logistic_icdf(const dist_t *d, double p) {
  const auto *o = checked<log_logistic_t>(d, log_logistic_ops);
  // Solves (x / alpha)^beta = p / (1 - p). With p = 0.8 and beta = 2 the odds are 4 and the result
  // is 2 * alpha.
  return o->alpha * std::pow(p / (1 - p), 1 / o->beta);
}
double log_logistic_isf(const dist_t *d, double p) {
  const auto *o = checked<log_logistic_t>(d, log_logistic_ops);
  return o->alpha * std::pow((1 - p) / p, 1 / o->beta);
}

// The exponential helper's draws: s, then u.
double draw_exponential(void) {
  // Separate statements fix the order of the draws; as arguments of one call they could be
  // evaluated in either order.
  const uint32_t s = dist_draw_u32();
  const double u = random_uniform_01();
  return sample_exponential(s, u);
}

// Weibull: s, u.
double weibull_sample(const dist_t *d) {
  const auto *o = checked<weibull_t>(d, weibull_ops);
  // A power of a standard exponential value is Weibull: with k = 2, a draw of 4 gives 2 * lambda.
  return o->lambda * std::pow(draw_exponential(), 1 / o->k);
}
double weibull_cdf(const dist_t *d, double x) {
  const auto *o = checked<weibull_t>(d, weibull_ops);
  // expm1 keeps small probabilities: for a power of 1e-20, 1 - exp would round to 0.
  return -std::expm1(-std::pow(x / o->lambda, o->k));
}
double weibull_sf(const dist_t *d, double x) {
  const auto *o = checked<weibull_t>(d, weibull_ops);
  return std::exp(-std::pow(x / o->lambda, o->k));
}
double weibull_icdf(const dist_t *d, double p) {
  const auto *o = checked<weibull_t>(d, weibull_ops);
  return o->lambda * std::pow(-std::log1p(-p), 1 / o->k);
}
double weibull_isf(const dist_t *d, double p) {
  const auto *o = checked<weibull_t>(d, weibull_ops);
  return o->lambda * std::pow(-std::log(p), 1 / o->k);
}

// Generalized Pareto: s, u.
double genpareto_sample(const dist_t *d) {
  const auto *o = checked<genpareto_t>(d, genpareto_ops);
  const double e = draw_exponential();
  // As xi approaches 0 the quotient tends to e, and at xi = 0 it would be 0/0, hence the separate
  // branch.
  const double x = std::fabs(o->xi) < 1e-20 ? e : std::expm1(o->xi * e) / o->xi;
  return o->mu + o->sigma * x;
}
double genpareto_cdf(const dist_t *d, double x) {
  const auto *o = checked<genpareto_t>(d, genpareto_ops);
  const double x0 = (x - o->mu) / o->sigma;
  // For positive x0 this tests whether |xi| * x0 is below 1e-17, where log1p(xi * x0) / xi equals
  // x0 to double precision. At x0 = 0 the quotient is infinite, so the exponential form is used
  // and gives 0.
  if (std::fabs(o->xi) < 1e-17 / x0) return -std::expm1(-x0);
  return -std::expm1(-std::log1p(o->xi * x0) / o->xi);
}
double genpareto_sf(const dist_t *d, double x) {
  const auto *o = checked<genpareto_t>(d, genpareto_ops);
  const double x0 = (x - o->mu) / o->sigma;
  if (std::fabs(o->xi) < 1e-17 / x0) return std::exp(-x0);
  return std::exp(-std::log1p(o->xi * x0) / o->xi);
}
double genpareto_icdf(const dist_t *d, double p) {
  const auto *o = checked<genpareto_t>(d, genpareto_ops);
  if (std::fabs(o->xi) <= 1e-20) return o->mu - o->sigma * std::log1p(-p);
  // With xi = 1 and p = 0.5, expm1(ln 2) is 1 and the result is mu + sigma, which genpareto_cdf
  // maps back to 0.5.
  return o->mu + o->sigma * std::expm1(-o->xi * std::log1p(-p)) / o->xi;
}
double genpareto_isf(const dist_t *d, double p) {
  const auto *o = checked<genpareto_t>(d, genpareto_ops);
  if (std::fabs(o->xi) <= 1e-20) return o->mu - o->sigma * std::log(p);
  return o->mu + o->sigma * std::expm1(-o->xi * std::log(p)) / o->xi;
}

// Geometric: s, u (drawn even when p >= 1).
double geometric_sample(const dist_t *d) {
  const auto *o = checked<geometric_t>(d, geometric_ops);
  const double e = draw_exponential();
  // At p = 1 the logarithm is minus infinity and the formula below would give 0 trials instead of
  // 1.
  if (o->p >= 1) return 1;
  // Rounds an exponential value up to whole trials: p = 0.5 and e = 1 give 1.44, hence 2.
  return std::ceil(-e / std::log1p(-o->p));
}
double geometric_cdf(const dist_t *d, double x) {
  const auto *o = checked<geometric_t>(d, geometric_ops);
  // Besides being the right value before the first trial, this early return keeps floor(x) = 0
  // from meeting an infinite logarithm at p = 1, which would yield NaN.
  if (x < 1) return 0;
  return -std::expm1(std::floor(x) * std::log1p(-o->p));
}
double geometric_sf(const dist_t *d, double x) {
  const auto *o = checked<geometric_t>(d, geometric_ops);
  if (x < 1) return 1;
  return std::exp(std::floor(x) * std::log1p(-o->p));
}
double geometric_icdf(const dist_t *d, double q) {
  const auto *o = checked<geometric_t>(d, geometric_ops);
  return std::log1p(-q) / std::log1p(-o->p);
}
double geometric_isf(const dist_t *d, double q) {
  const auto *o = checked<geometric_t>(d, geometric_ops);
  return std::log(q) / std::log1p(-o->p);
}

}  // namespace

// The initializers are positional, and cdf, sf, icdf and isf share one signature, so swapping two
// would still compile. The extern declarations in the header give these const tables external
// linkage.
const dist_ops_t uniform_ops = {"uniform",  uniform_sample, uniform_cdf,
                                uniform_sf, uniform_icdf,   uniform_isf};
const dist_ops_t logistic_ops = {"logistic",  logistic_sample, logistic_cdf,
                                 logistic_sf, logistic_icdf,   logistic_isf};
const dist_ops_t log_logistic_ops = {"log logistic",    log_logistic_sample,
                                     log_logistic_cdf,  log_logistic_sf,
                                     log_logistic_icdf, log_logistic_isf};
const dist_ops_t weibull_ops = {"Weibull",  weibull_sample, weibull_cdf,
                                weibull_sf, weibull_icdf,   weibull_isf};
const dist_ops_t genpareto_ops = {"generalized Pareto", genpareto_sample,
                                  genpareto_cdf,        genpareto_sf,
                                  genpareto_icdf,       genpareto_isf};
const dist_ops_t geometric_ops = {"geometric (1-based)", geometric_sample,
                                  geometric_cdf,         geometric_sf,
                                  geometric_icdf,        geometric_isf};
