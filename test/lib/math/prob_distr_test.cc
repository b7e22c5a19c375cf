// Distributions driven by a scripted word source: values, and exactly how
// many words each sampler draws and in which order.
#include "lib/math/prob_distr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <vector>

#include "lib/crypt_ops/crypto_rand.h"

namespace {

// The words a sampler will read, in order; every test checks that the
// sampler read all of them and no more.
std::deque<uint32_t> g_script;
// Reads made after the script ran out, reset for each fixture test.
int g_overdraws = 0;

uint32_t scripted_word(void) {
  if (g_script.empty()) {
    // An overdraw is counted instead of calling front() on an empty deque. The word returned is
    // not zero, so a sampler that keeps reading while it sees zero words comes to an end.
    ++g_overdraws;
    return 0x12345678;
  }
  const uint32_t w = g_script.front();
  g_script.pop_front();
  return w;
}

// Words that make random_uniform_01 return exactly these values.
const std::vector<uint32_t> kUnitHalf = {0x80000000u, 0x80000000u, 0};
// The leading zero bits of the first word set the exponent and the other two words the
// significand: 0x40000000 has one leading zero, which halves the 1/2 above.
const std::vector<uint32_t> kUnitQuarter = {0x40000000u, 0x80000000u, 0};
// 64 one bits do not fit a double's 53-bit significand and round up, which gives exactly 1.
const std::vector<uint32_t> kUnitOne = {0x80000000u, 0xffffffffu, 0xffffffffu};

class ScriptedDist : public ::testing::Test {
 protected:
  // The script and counter are globals, so words left behind by a failed test must be cleared
  // before the next one samples.
  void SetUp() override {
    g_script.clear();
    g_overdraws = 0;
    prob_distr_set_u32_source_for_testing(scripted_word);
  }
  // Without this, later tests that expect the real generator would keep reading the script.
  void TearDown() override { prob_distr_set_u32_source_for_testing(nullptr); }

  // Appends word lists to the script.
  void script(std::initializer_list<std::vector<uint32_t>> parts) {
    for (const auto &p : parts)
      g_script.insert(g_script.end(), p.begin(), p.end());
  }
  // Call this after each sample: leftover words would be read by the next one and shift its
  // values. An empty script rules out too few draws, and the counter rules out too many.
  void expect_all_drawn() {
    EXPECT_TRUE(g_script.empty()) << g_script.size() << " words left";
    EXPECT_EQ(0, g_overdraws);
  }
};

TEST_F(ScriptedDist, UniformSampler) {
  struct Row {
    const char *name;
    double a, b;
    std::vector<uint32_t> words;
    double want;
  };
  // The sample is a + (b - a) * u. With u = 1/4 the interval from -1 to 3 gives -1 + 4/4 = 0, and
  // the reversed one gives 4 - 2/4 = 3.5.
  const Row rows[] = {
      {"positive interval", 2, 4, kUnitHalf, 3},
      {"upper end exactly", 2, 4, kUnitOne, 4},
      {"straddling zero", -1, 3, kUnitQuarter, 0},
      {"reversed ends", 4, 2, kUnitQuarter, 3.5},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    uniform_t u = {{&uniform_ops}, r.a, r.b};
    script({r.words});
    EXPECT_DOUBLE_EQ(r.want, dist_sample(&u.base));
    expect_all_drawn();
  }
}

// Zero words shift the exponent by 32 each; after 34 of them a 35th zero
// word gives 0 without further draws.
TEST_F(ScriptedDist, UnitIntervalExponent) {
  uniform_t u = {{&uniform_ops}, 0, 1};
  // 32 zero bits from the first word and one from the second make an exponent of -33; the
  // significand of all ones rounds up to 1.
  script({{0, 0x40000000u, 0xffffffffu, 0xffffffffu}});
  EXPECT_EQ(std::ldexp(1.0, -33), dist_sample(&u.base));
  expect_all_drawn();
  // The parentheses matter: they make 35 words of value 0, where braces would make the two words
  // 35 and 0.
  script({std::vector<uint32_t>(35, 0)});
  EXPECT_EQ(0.0, dist_sample(&u.base));
  expect_all_drawn();
}

TEST_F(ScriptedDist, LogisticDrawsSignThenTThenU) {
  logistic_t l = {{&logistic_ops}, 10, 2};
  // s even, t = 1/4 (<= 2/(1+e)), u = 1/2: r = logit(u / (1 + e)).
  const double q = 0.5 / (1 + M_E);
  // Seven words in all: one for s, then three each for t and u. Swapping t and u in the sampler
  // would change the result.
  script({{2}, kUnitQuarter, kUnitHalf});
  EXPECT_NEAR(10 + 2 * std::log(q / (1 - q)), dist_sample(&l.base), 1e-12);
  expect_all_drawn();
  // s odd, t = 1 (> 2/(1+e)), u = 1/4: r = logithalf(u (1/2 - 1/(1+e))).
  const double x = 0.25 * (0.5 - 1 / (1 + M_E));
  script({{3}, kUnitOne, kUnitQuarter});
  EXPECT_NEAR(10 - 2 * std::log((0.5 + x) / (0.5 - x)), dist_sample(&l.base),
              1e-12);
  expect_all_drawn();
}

TEST_F(ScriptedDist, SamplersWithSignWordThenUniform) {
  // Both values are exponential samples built from u/2 = 1/4: an odd s takes -ln(1 - 1/4), about
  // 0.288, and an even s takes -ln(1/4), about 1.386. The expected values below are written in
  // terms of them.
  const double e_odd = -std::log1p(-0.25);  // s odd, u = 1/2
  const double e_even = std::log(4.0);      // s even, u = 1/2
  log_logistic_t ll = {{&log_logistic_ops}, 2, 1};
  weibull_t w = {{&weibull_ops}, 2, 0.5};
  genpareto_t gp0 = {{&genpareto_ops}, 1, 2, 0};
  genpareto_t gp = {{&genpareto_ops}, 1, 2, 0.5};
  geometric_t g = {{&geometric_ops}, 0.1};
  // The result can only be 1 here, but the sampler must still read its four words, so the number
  // of draws does not depend on p.
  geometric_t certain = {{&geometric_ops}, 1.0};
  struct Row {
    const char *name;
    const dist_t *dist;
    uint32_t s;
    double want;
  };
  // Worked through for the geometric row: 1.386 / 0.10536 is about 13.16, which rounds up to 14.
  // The Weibull rows square the exponential sample because 1/k is 1/0.5 = 2.
  const Row rows[] = {
      {"log logistic odd", &ll.base, 1, 2 * 3.0},
      {"log logistic even", &ll.base, 0, 2 / 3.0},
      {"Weibull odd", &w.base, 1, 2 * e_odd * e_odd},
      {"Weibull even", &w.base, 0, 2 * e_even * e_even},
      {"Pareto xi 0", &gp0.base, 0, 1 + 2 * e_even},
      {"Pareto xi 1/2", &gp.base, 1, 1 + 2 * std::expm1(0.5 * e_odd) / 0.5},
      {"geometric", &g.base, 0, std::ceil(-e_even / std::log1p(-0.1))},
      {"geometric p = 1 draws anyway", &certain.base, 1, 1},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    // The inner braces make a list holding the single word s, which is read before the three words
    // of u = 1/2.
    script({{r.s}, kUnitHalf});
    EXPECT_NEAR(r.want, dist_sample(r.dist), 1e-12);
    expect_all_drawn();
  }
}

TEST(ProbDistr, NamesAndTables) {
  weibull_t w = {{&weibull_ops}, 1, 1};
  EXPECT_STREQ("Weibull", dist_name(&w.base));
  // Must stay in the same order as names below, since the two arrays are compared by index.
  const dist_ops_t *tables[] = {&uniform_ops, &logistic_ops,  &log_logistic_ops,
                                &weibull_ops, &genpareto_ops, &geometric_ops};
  const char *names[] = {
      "uniform", "logistic",           "log logistic",
      "Weibull", "generalized Pareto", "geometric (1-based)"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(names[i], tables[i]->name);
  // A record handed to another kind's operation is fatal.
  uniform_t u = {{&uniform_ops}, 0, 1};
  // Calling through the Weibull table directly avoids the dispatch on the record's own ops, so the
  // operation itself must notice the mismatch.
  EXPECT_DEATH(weibull_ops.cdf(&u.base, 0.5), "obj->ops");
}

TEST(ProbDistr, CdfAndSfValues) {
  uniform_t u = {{&uniform_ops}, 2, 4};
  EXPECT_EQ(0.5, dist_cdf(&u.base, 3));
  EXPECT_EQ(0.5, dist_sf(&u.base, 3));
  EXPECT_EQ(2.5, dist_icdf(&u.base, 0.25));
  // Points outside the interval are valid input and give 0 or 1.
  EXPECT_EQ(0, dist_cdf(&u.base, 1));
  EXPECT_EQ(1, dist_cdf(&u.base, 4));
  EXPECT_EQ(0, dist_sf(&u.base, 5));

  logistic_t l = {{&logistic_ops}, 5, 2};
  // Forty scales above the centre the missing part is about e^-40, or 4e-18, too small to change
  // 1.0 in a double.
  EXPECT_EQ(1.0, dist_cdf(&l.base, 5 + 40 * 2));
  const double tiny = dist_cdf(&l.base, 5 - 40 * 2);
  // The same distance below the centre must keep that tiny value; working it out as 1 minus the
  // upper part would round it to 0.
  EXPECT_GT(tiny, 0.0);
  EXPECT_LT(tiny, 1e-17);
  EXPECT_EQ(0.5, dist_cdf(&l.base, 5));

  geometric_t certain = {{&geometric_ops}, 1.0};
  EXPECT_EQ(0, dist_cdf(&certain.base, 0.5));
  EXPECT_EQ(1, dist_sf(&certain.base, 0.5));
  geometric_t g = {{&geometric_ops}, 0.3};
  EXPECT_NEAR(1 - 0.7 * 0.7, dist_cdf(&g.base, 2), 1e-15);
  // Only whole numbers carry probability, so 2.9 has the same value as 2, namely 1 - 0.49 = 0.51.
  EXPECT_NEAR(1 - 0.7 * 0.7, dist_cdf(&g.base, 2.9), 1e-15);
}

// The inverses undo their functions, and cdf + sf = 1.
TEST(ProbDistr, InversesRoundTrip) {
  uniform_t u = {{&uniform_ops}, -3, 5};
  logistic_t l = {{&logistic_ops}, 1, 3};
  log_logistic_t ll = {{&log_logistic_ops}, 2, 3};
  weibull_t w = {{&weibull_ops}, 1.5, 0.7};
  genpareto_t gp = {{&genpareto_ops}, 0.5, 2, 0.25};
  genpareto_t gp0 = {{&genpareto_ops}, 0.5, 2, 0};
  struct Row {
    const char *name;
    const dist_t *dist;
    // Must lie inside the support of its distribution, where the cdf is strictly increasing;
    // elsewhere the inverse could not return it.
    double x;
  };
  const Row rows[] = {
      {"uniform", &u.base, 1.25},    {"logistic", &l.base, -2},
      {"log logistic", &ll.base, 3}, {"Weibull", &w.base, 0.8},
      {"Pareto", &gp.base, 4},       {"Pareto xi 0", &gp0.base, 4},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    const double p = dist_cdf(r.dist, r.x);
    const double q = dist_sf(r.dist, r.x);
    EXPECT_NEAR(1.0, p + q, 1e-14);
    // The tolerance is wider than for the sum because the inverse magnifies rounding errors in p
    // where the cdf is flat.
    EXPECT_NEAR(r.x, dist_icdf(r.dist, p), 1e-9);
    EXPECT_NEAR(r.x, dist_isf(r.dist, q), 1e-9);
  }
  // The round trip works here because 3 is a whole number: 3.5 has the same cdf as 3 and could not
  // be recovered.
  geometric_t g = {{&geometric_ops}, 0.25};
  EXPECT_NEAR(3, dist_icdf(&g.base, dist_cdf(&g.base, 3)), 1e-12);
  EXPECT_NEAR(3, dist_isf(&g.base, dist_sf(&g.base, 3)), 1e-12);
}

// Without the hook, samples come from the thread's fast generator.
TEST(ProbDistr, RealGeneratorStaysInRange) {
  // The fast generator has to be set up before the first sample and is shut down after the last.
  ASSERT_EQ(0, crypto_rand_fast_init());
  uniform_t u = {{&uniform_ops}, 0, 1};
  weibull_t w = {{&weibull_ops}, 1, 1};
  for (int i = 0; i < 1000; ++i) {
    const double x = dist_sample(&u.base);
    // Both ends are included, as the scripted words above show that exactly 0 and exactly 1 can be
    // drawn.
    ASSERT_TRUE(x >= 0 && x <= 1) << x;
    ASSERT_GE(dist_sample(&w.base), 0);
  }
  crypto_rand_fast_shutdown();
}

}  // namespace
