// A weak, repeatable linear congruential generator for callers that want
// cheap numbers with no security value. Never use it for anything secret.
// A generator belongs to its caller; no lock.
#pragma once

#include <cstdint>

struct vek_weak_rng_t {
  uint32_t state;  // always below 2^31
};

void vek_init_weak_random(vek_weak_rng_t *rng, unsigned seed);
// Advances the state and returns it (0 .. 2^31-1).
int32_t vek_weak_random(vek_weak_rng_t *rng);
// A value in [0, TOP); TOP must be > 0.
int32_t vek_weak_random_range(vek_weak_rng_t *rng, int32_t top);
