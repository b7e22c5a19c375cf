// Laplace noise for differentially private statistics. Pure functions;
// the caller supplies the uniform random value. Any thread.
#pragma once

#include <cstdint>

// The Laplace(MU, B) value at probability P in [0, 1) (fatal otherwise),
// saturated to int64; P = 0 gives INT64_MIN.
int64_t sample_laplace_distribution(double mu, double b, double p);
// SIGNAL plus Laplace(0, DELTA_F / EPSILON) noise at probability RANDOM,
// saturating at the int64 limits. EPSILON in (0, 1], DELTA_F > 0.
int64_t add_laplace_noise(int64_t signal, double random, double delta_f,
                          double epsilon);
