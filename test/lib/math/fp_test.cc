// Rounding, saturating conversion and Laplace noise.
#include "lib/math/fp.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "lib/math/laplace.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Fp, Rounding) {
  struct Row {
    double in;
    long out;
  };
  // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. 1e15 + 0.5 is exact in a double
  // and must round up by one. Values out of range stop at the limits of long, and NaN becomes 0.
  const Row rows[] = {{2.5, 3},
                      {-2.5, -3},
                      {-0.4, 0},
                      {0.4, 0},
                      {0.5, 1},
                      {-0.5, -1},
                      {1e15 + 0.5, 1000000000000001},
                      {0.0, 0},
                      {-1e300, LONG_MIN},
                      {kInf, LONG_MAX},
                      {kNaN, 0}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(r.out, vek_lround(r.in));
    // The same limits are expected from the 64-bit variant, so the table relies on a 64-bit long.
    EXPECT_EQ(int64_t(r.out), vek_llround(r.in));
  }
}

TEST(Fp, ClampToInt64) {
  struct Row {
    const char *name;
    double in;
    int64_t out;
  };
  // Fractions are cut off towards zero, unlike in the rounding test. 2^63 is one more than
  // INT64_MAX and must saturate; the nearest double below it, 2^63 - 1024, still converts exactly.
  const Row rows[] = {
      {"nan", kNaN, 0},
      {"+inf", kInf, INT64_MAX},
      {"-inf", -kInf, INT64_MIN},
      {"-2^63", -9223372036854775808.0, INT64_MIN},
      {"+2^63", 9223372036854775808.0, INT64_MAX},
      {"largest below 2^63", 9223372036854774784.0, 9223372036854774784},
      {"1e300", 1e300, INT64_MAX},
      {"-1.9", -1.9, -1},
      {"1.9", 1.9, 1},
      {"-0.0", -0.0, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.out, clamp_double_to_int64(r.in));
  }
}

TEST(Fp, Classification) {
  EXPECT_TRUE(vek_isinf(-kInf));
  EXPECT_FALSE(vek_isinf(kNaN));
  EXPECT_TRUE(vek_isfinite(1e308));
  EXPECT_FALSE(vek_isfinite(kNaN));
  EXPECT_DOUBLE_EQ(1.0, vek_mathlog(M_E));
}

TEST(Laplace, Samples) {
  EXPECT_EQ(0, sample_laplace_distribution(0, 1, 0.5));
  // p = 0 is allowed and lies at minus infinity, which is clamped; p = 1 is refused below.
  EXPECT_EQ(INT64_MIN, sample_laplace_distribution(0, 1, 0.0));
  // p = 0.75: mu - b ln(0.5); p = 0.25 mirrors it.
  EXPECT_EQ(int64_t(100 + 10 * std::log(2.0)),
            sample_laplace_distribution(100, 10, 0.75));
  // 10 ln 2 is about 6.93, so the two results are 106.93 and 93.07, cut to 106 and 93.
  EXPECT_EQ(int64_t(100 - 10 * std::log(2.0)),
            sample_laplace_distribution(100, 10, 0.25));
  EXPECT_DEATH(sample_laplace_distribution(0, 1, 1.0), "p >= 0.0 && p < 1.0");
  EXPECT_DEATH(sample_laplace_distribution(0, 1, -0.1), "p >= 0.0");
}

TEST(Laplace, NoiseSaturates) {
  // This is 1 - 2^-53, which at scale 1 gives noise of 52 ln 2, about 36. That is far more than
  // the 1 left below INT64_MAX.
  const double near_one = 0.9999999999999999;
  EXPECT_EQ(INT64_MAX, add_laplace_noise(INT64_MAX - 1, near_one, 1, 1));
  EXPECT_EQ(INT64_MIN, add_laplace_noise(INT64_MIN + 1, 0.0, 1, 1));
  EXPECT_EQ(20, add_laplace_noise(20, 0.5, 1, 1));
  // delta_f / epsilon is the scale: 2 / 0.5 = 4, noise = 4 ln 2 at 0.75.
  EXPECT_EQ(20 + int64_t(4 * std::log(2.0)),
            add_laplace_noise(20, 0.75, 2, 0.5));
  // In these three calls the other arguments are valid, so only the named check can fail.
  EXPECT_DEATH(add_laplace_noise(0, 0.5, 1, 0.0), "epsilon > 0.0");
  EXPECT_DEATH(add_laplace_noise(0, 0.5, 1, 1.5), "epsilon <= 1.0");
  EXPECT_DEATH(add_laplace_noise(0, 0.5, 0, 1), "delta_f > 0.0");
}

}  // namespace
