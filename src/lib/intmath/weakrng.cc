/*
 * Steps a 31-bit linear congruential state held by the caller; equal seeds give equal sequences.
 */
#include "lib/intmath/weakrng.h"

#include "lib/err/vekerr.h"

namespace {

uint32_t next_state(uint32_t state) {
  return (state * 1103515245u + 12345u) & 0x7fffffffu;
}

}  // namespace

void vek_init_weak_random(vek_weak_rng_t *rng, unsigned seed) {
  rng->state = seed & 0x7fffffffu;
}

int32_t vek_weak_random(vek_weak_rng_t *rng) {
  rng->state = next_state(rng->state);
  return int32_t(rng->state);
}

int32_t vek_weak_random_range(vek_weak_rng_t *rng, int32_t top) {
  raw_assert(top > 0);
  // Division uses the high bits. For top 10 the divisor is 214748364; states from 2147483640 up
  // give 10 and are drawn again.
  const int32_t divisor = 2147483647 / top;
  uint32_t state = rng->state;
  int32_t result;
  do {
    state = next_state(state);
    result = int32_t(state) / divisor;
  } while (result >= top);
  rng->state = state;
  return result;
}
