/*
 * Checks the integer helpers at the edges of their ranges: saturating sums and products, bit
 * counting, rounding, fractions, the weak random generator and selection of the nth smallest
 * value. Most cases call a function on fixed values and compare exact results. The death tests
 * cover arguments that must abort and match the assertion text on standard error. The generator
 * and the selection functions change what they are given, so those tests look at the state or the
 * array as well.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

#include "lib/intmath/bits.h"
#include "lib/intmath/muldiv.h"
#include "lib/intmath/order.h"
#include "lib/intmath/weakrng.h"

namespace {

TEST(IntMath, SaturatingArithmetic) {
  EXPECT_EQ(UINT32_MAX, vek_add_u32_nowrap(UINT32_MAX, 1));
  EXPECT_EQ(UINT32_MAX, vek_add_u32_nowrap(UINT32_MAX - 1, 1));
  EXPECT_EQ(7u, vek_add_u32_nowrap(3, 4));
  const uint64_t two32 = uint64_t(1) << 32;
  // 2^32 * 2^32 is 2^64, one more than fits, so it saturates; 2^32 * 2^31 is 2^63 and is returned
  // exactly.
  EXPECT_EQ(UINT64_MAX, vek_mul_u64_nowrap(two32, two32));
  EXPECT_EQ(uint64_t(1) << 63, vek_mul_u64_nowrap(two32, two32 / 2));
  EXPECT_EQ(0u, vek_mul_u64_nowrap(0, UINT64_MAX));
  EXPECT_EQ(0u, vek_mul_u64_nowrap(UINT64_MAX, 0));
}

TEST(IntMath, BitsTable) {
  struct Row {
    uint64_t x;
    int log2;
    uint64_t pow2;
  };
  // vek_log2 rounds down, while round_to_power_of_2 takes the nearest power: 1000 gives 9 (512)
  // but 1024, which is 24 away and not 488. Zero is accepted and gives 0 and 1. Near the top the
  // result stays at 2^63, as 2^64 does not fit.
  const Row rows[] = {
      {0, 0, 1},
      {1, 0, 1},
      {3, 1, 2},  // tie between 2 and 4 goes low
      {5, 2, 4},
      {6, 2, 4},  // tie
      {7, 2, 8},
      {1000, 9, 1024},
      {(uint64_t(1) << 63) + 5, 63, uint64_t(1) << 63},
      {UINT64_MAX, 63, uint64_t(1) << 63},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.x);
    EXPECT_EQ(row.log2, vek_log2(row.x));
    EXPECT_EQ(row.pow2, round_to_power_of_2(row.x));
  }
  EXPECT_EQ(8, n_bits_set_u8(0xff));
  EXPECT_EQ(0, n_bits_set_u8(0));
  EXPECT_EQ(4, n_bits_set_u8(0xa5));
}

TEST(IntMath, RoundToMultipleTable) {
  struct Row {
    const char *name;
    uint64_t n, d;
    uint32_t expect32;
    uint64_t expect64;
  };
  // For divisor 10 the 32-bit limit is 4294967295 - 10 + 1 = 4294967286. That value still rounds
  // up to 4294967290; one more saturates, although the same multiple would fit.
  const Row rows[] = {
      {"zero", 0, 10, 0, 0},
      {"one", 1, 10, 10, 10},
      {"exact", 10, 10, 10, 10},
      {"largest unsaturated", 4294967286u, 10, 4294967290u, 4294967290u},
      // Saturation looks only at n > max - d + 1.
      {"saturates early", 4294967287u, 10, UINT32_MAX, 4294967290u},
      {"divisor one", 4294967295u, 1, UINT32_MAX, 4294967295u},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.expect32, round_uint32_to_next_multiple_of(
                                uint32_t(row.n), uint32_t(row.d)));
    EXPECT_EQ(row.expect32, round_to_next_multiple_of(unsigned(row.n),
                                                      unsigned(row.d)));
    EXPECT_EQ(row.expect64, round_uint64_to_next_multiple_of(row.n, row.d));
  }
  // The limit here is UINT64_MAX - 9, so this is the first value to saturate.
  EXPECT_EQ(UINT64_MAX, round_uint64_to_next_multiple_of(UINT64_MAX - 8, 10));
}

TEST(IntMathDeathTest, ZeroDivisorAndRange) {
  EXPECT_DEATH(round_uint32_to_next_multiple_of(5, 0), ": divisor > 0\n");
  vek_weak_rng_t rng;
  vek_init_weak_random(&rng, 1);
  EXPECT_DEATH(vek_weak_random_range(&rng, 0), ": top > 0\n");
}

TEST(IntMath, SimplifyFraction) {
  uint64_t num = 36, den = 48;
  EXPECT_EQ(0, simplify_fraction64(&num, &den));
  EXPECT_EQ(3u, num);
  EXPECT_EQ(4u, den);
  num = 0;
  den = 5;
  // The common divisor of 0 and 5 is 5, which reduces the fraction to 0/1.
  simplify_fraction64(&num, &den);
  EXPECT_EQ(0u, num);
  EXPECT_EQ(1u, den);
}

TEST(IntMath, WeakRandom) {
  vek_weak_rng_t rng;
  vek_init_weak_random(&rng, 0x80000000u);  // the top bit is dropped
  EXPECT_EQ(0u, rng.state);
  // Exact values pin the sequence: a given seed must keep producing the same numbers.
  EXPECT_EQ(12345, vek_weak_random(&rng));
  EXPECT_EQ(1406932606, vek_weak_random(&rng));
  vek_init_weak_random(&rng, 42);
  for (int i = 0; i < 1000; ++i) {
    uint32_t before = rng.state;
    int32_t r = vek_weak_random_range(&rng, 7);
    ASSERT_GE(r, 0);
    ASSERT_LT(r, 7);
    ASSERT_NE(before, rng.state);  // every draw advances the generator
  }
}

TEST(IntMath, OrderStatistics) {
  uint32_t u[] = {3, 1, 2};
  // The array is reordered in place: the nth value lands at its sorted position, smaller ones
  // before it and larger ones after it.
  EXPECT_EQ(2u, find_nth_uint32(u, 3, 1));
  EXPECT_EQ(1u, u[0]);
  EXPECT_EQ(3u, u[2]);
  int i[] = {5, -2, 9, 0};
  EXPECT_EQ(-2, find_nth_int(i, 4, 0));
  // (4 - 1) / 2 is 1, the lower median: sorted, the values are -2, 0, 5, 9.
  EXPECT_EQ(0, find_nth_int(i, 4, (4 - 1) / 2));
  time_t t[] = {100, -5, 50};
  EXPECT_EQ(50, find_nth_time(t, 3, 1));
  long l[] = {LONG_MAX, LONG_MIN};
  EXPECT_EQ(LONG_MIN, find_nth_long(l, 2, 0));
  int32_t i32[] = {INT32_MAX, INT32_MIN, 0};
  EXPECT_EQ(INT32_MAX, find_nth_int32(i32, 3, 2));
  double d[] = {2.5, -1.0, 0.5};
  EXPECT_EQ(0.5, find_nth_double(d, 3, 1));
  double with_nan[] = {1.0, NAN, 0.0};
  (void)find_nth_double(with_nan, 3, 1);  // any order; must not fail
}

TEST(IntMathDeathTest, NthOutOfRange) {
  int a[] = {1, 2};
  // Indexes count from 0, so 2 is already past the end of two elements.
  EXPECT_DEATH(find_nth_int(a, 2, 2), "Assertion nth < n_elements failed");
  EXPECT_DEATH(find_nth_int(a, 2, -1), "Assertion nth >= 0 failed");
}

}  // namespace
