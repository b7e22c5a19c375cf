// Probability distributions with sampling, cumulative (cdf) and survival
// (sf) functions and their inverses; circuit padding draws its delays from
// them. A distribution record starts with dist_t (its operations table)
// followed by its parameters; callers fill the records, e.g.
//   weibull_t w = {{&weibull_ops}, 2.0, 1.5};
//   double delay = dist_sample(&w.base);
// Every operation checks (fatally) that the record's table is its own.
// Randomness comes from the calling thread's fast generator; reentrant.
#pragma once

#include <cstdint>

struct dist_t;

// The operations of one distribution kind. Each takes the record's
// dist_t; cdf(x) = P(X <= x), sf(x) = P(X > x), icdf/isf their inverses.
struct dist_ops_t {
  const char *name;
  double (*sample)(const dist_t *dist);
  double (*cdf)(const dist_t *dist, double x);
  double (*sf)(const dist_t *dist, double x);
  double (*icdf)(const dist_t *dist, double p);
  double (*isf)(const dist_t *dist, double p);
};

struct dist_t {
  const dist_ops_t *ops;
};

struct uniform_t {  // "uniform" on [a, b]
  dist_t base;
  double a;
  double b;
};
struct logistic_t {  // "logistic"
  dist_t base;
  double mu;     // location
  double sigma;  // scale
};
struct log_logistic_t {  // "log logistic"
  dist_t base;
  double alpha;  // scale
  double beta;   // shape
};
struct weibull_t {  // "Weibull"
  dist_t base;
  double lambda;  // scale
  double k;       // shape
};
struct genpareto_t {  // "generalized Pareto"
  dist_t base;
  double mu;     // location
  double sigma;  // scale
  double xi;     // shape
};
struct geometric_t {  // "geometric (1-based)": trials up to the first success
  dist_t base;
  double p;  // success probability
};

extern const dist_ops_t uniform_ops;
extern const dist_ops_t logistic_ops;
extern const dist_ops_t log_logistic_ops;
extern const dist_ops_t weibull_ops;
extern const dist_ops_t genpareto_ops;
extern const dist_ops_t geometric_ops;

inline const char *dist_name(const dist_t *dist) { return dist->ops->name; }
inline double dist_sample(const dist_t *dist) {
  return dist->ops->sample(dist);
}
inline double dist_cdf(const dist_t *dist, double x) {
  return dist->ops->cdf(dist, x);
}
inline double dist_sf(const dist_t *dist, double x) {
  return dist->ops->sf(dist, x);
}
inline double dist_icdf(const dist_t *dist, double p) {
  return dist->ops->icdf(dist, p);
}
inline double dist_isf(const dist_t *dist, double p) {
  return dist->ops->isf(dist, p);
}

// Test hook: SOURCE replaces the calling thread's fast generator as the
// source of the 32-bit words every sampler draws; null restores it.
void prob_distr_set_u32_source_for_testing(uint32_t (*source)(void));
