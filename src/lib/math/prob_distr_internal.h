// Numeric building blocks of the distributions; private to this module.
#pragma once

#include <cstdint>

// A 32-bit word from the calling thread's fast generator (or the hook).
uint32_t dist_draw_u32(void);
// A double in [0, 1] with 53 bits of precision at every magnitude.
double random_uniform_01(void);
// A standard exponential value from a word S and a uniform value U.
double sample_exponential(uint32_t s, double u);

double logistic(double x);
double logit(double p);
double logithalf(double x);
