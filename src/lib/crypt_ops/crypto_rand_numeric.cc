// Uniform integers and doubles from the strong source.
#include <cstring>

#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rand_uniform.h"
#include "lib/err/util_bug.h"

namespace {

// Fills all bytes of T from the strong source, so each bit pattern is equally likely, as the
// rejection sampling requires.
template <typename T>
T strong_word() {
  T v;
  crypto_rand(reinterpret_cast<char *>(&v), sizeof(v));
  return v;
}

}  // namespace

unsigned crypto_rand_uint(unsigned limit) {
  vek_assert((limit) > 0);
  vek_assert(limit < 0xffffffff);
  // For limit 10 the cutoff is 4294967290: the six words from there up are redrawn, and the rest
  // reduce evenly modulo 10.
  return rand_uniform_below<unsigned>(limit, strong_word<unsigned>);
}

int crypto_rand_int(unsigned max) {
  // A max of 2^31 is still allowed because the largest result, 2^31 - 1, fits in an int.
  vek_assert(max <= ((unsigned int)0x7fffffff) + 1);
  return int(crypto_rand_uint(max));
}

int crypto_rand_int_range(unsigned min, unsigned max) {
  vek_assert(min < max);
  vek_assert(max <= 0x7fffffff);
  return int(min) + crypto_rand_int(max - min);
}

uint64_t crypto_rand_uint64(uint64_t max) {
  vek_assert((max) > 0);
  vek_assert(max < 0xffffffffffffffff);
  return rand_uniform_below<uint64_t>(max, strong_word<uint64_t>);
}

uint64_t crypto_rand_uint64_range(uint64_t min, uint64_t max) {
  vek_assert(min < max);
  return min + crypto_rand_uint64(max - min);
}

time_t crypto_rand_time_range(time_t min, time_t max) {
  vek_assert(min < max);
  // Unsigned arithmetic: the width of the range may not fit in time_t.
  const uint64_t width = uint64_t(max) - uint64_t(min);
  // For min -5 and max 5 the width is 10; a draw of 7 wraps the unsigned sum around to 2.
  return time_t(uint64_t(min) + crypto_rand_uint64(width));
}

double crypto_rand_double(void) {
  // A double holds any 32-bit integer exactly, so the largest result is 1 - 2^-32 and never rounds
  // up to 1.
  return crypto_rand_u32() * (1.0 / 4294967296.0);
}
