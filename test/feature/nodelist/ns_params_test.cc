// Consensus parameter lookups on a consensus holding only its "params"
// and "bandwidth-weights" lists: defaults, bounds, malformed and repeated
// elements, overrides by configuration and the weight scale.
#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>
#include <string>

#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "lib/err/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"

namespace {

// Checks how a consensus parameter is looked up, bounded and defaulted, using records that hold
// two string lists and nothing else. list_of() builds a list of heap copies, params_consensus owns
// two such lists for the length of a test, and free_list() releases them. The lookups then run on
// the record directly, so no consensus has to be installed. Warnings and non-fatal assertions are
// part of the expected result, which is why most tests capture the log as well.
smartlist_t *list_of(std::initializer_list<const char *> items) {
  smartlist_t *sl = smartlist_new();
  for (const char *item : items) smartlist_add(sl, vek_strdup(item));
  return sl;
}

// Frees the strings before the list that points to them. A null list is accepted, because
// params_consensus can be built without one or both.
void free_list(smartlist_t *&sl) {
  if (!sl) return;
  for (int i = 0; i < smartlist_len(sl); ++i)
    vek_free_(smartlist_get(sl, i));
  smartlist_free(sl);
}

// A consensus record with nothing but its parameter lists.
struct params_consensus {
  // Value-initialised, so a list that the constructor skips stays null.
  networkstatus_t ns{};
  // The two flags separate an empty list from an absent one: {} with true gives a list of length
  // 0, with false a null pointer.
  params_consensus(std::initializer_list<const char *> params,
                   std::initializer_list<const char *> weights,
                   bool with_params = true, bool with_weights = true) {
    if (with_params) ns.net_params = list_of(params);
    if (with_weights) ns.weight_params = list_of(weights);
  }
  ~params_consensus() {
    free_list(ns.net_params);
    free_list(ns.weight_params);
  }
};

TEST(NetworkstatusParams, LookupTable) {
  // The order of the foo entries matters: abc is not a number and is passed over, 7 is the first
  // usable value, and 9 is not reached.
  params_consensus c({"foo=abc", "foo=7", "foo=9", "foobar=3", "big=99999999999",
                      "low=-5", "high=500", "neg=-2147483648", "empty=",
                      "plus=+12", "trail=5x"},
                     {});
  struct row_t {
    const char *name;
    const char *param;
    // These are in the order of the lookup's arguments, with the expected result last.
    int32_t dflt, min, max, want;
    const char *warning;  // null: none expected
  };
  // A value that cannot be read as a 32-bit number counts as absent and gives the default without
  // a warning. One that can be read but lies outside the bounds is moved to the nearest bound with
  // a warning: -5 in 0 to 100 gives 0, 500 gives 100.
  const row_t rows[] = {
      {"malformed skipped, first good wins", "foo", 1, 0, 100, 7, nullptr},
      {"a longer name does not match", "foob", 1, 0, 100, 1, nullptr},
      {"prefix of a name is its own", "foobar", 1, 0, 100, 3, nullptr},
      {"absent gives the default", "missing", 42, 0, 100, 42, nullptr},
      {"outside 32 bits is skipped", "big", 5, 0, 100, 5, nullptr},
      {"below the minimum is raised", "low", 1, 0, 100, 0,
       "Consensus parameter low is too small. Got -5, raising to 0."},
      {"above the maximum is capped", "high", 1, 0, 100, 100,
       "Consensus parameter high is too large. Got 500, capping to 100."},
      {"the smallest 32-bit value", "neg", 0, INT32_MIN, 0, INT32_MIN,
       nullptr},
      {"an empty value is skipped", "empty", 3, 0, 10, 3, nullptr},
      {"a sign is accepted", "plus", 3, 0, 20, 12, nullptr},
      {"trailing text is skipped", "trail", 3, 0, 20, 3, nullptr},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Created anew for each row, so the warning count below covers a single lookup.
    log_capture logs;
    EXPECT_EQ(row.want, networkstatus_get_param(&c.ns, row.param, row.dflt,
                                                row.min, row.max));
    const int warnings = logs.count("Consensus parameter");
    if (row.warning) {
      EXPECT_EQ(1, warnings);
      EXPECT_TRUE(logs.has(LOG_WARN, row.warning));
    } else {
      EXPECT_EQ(0, warnings);
    }
  }
}

TEST(NetworkstatusParams, NoConsensusOrNoParamsGivesTheDefault) {
  networkstatus_clear_params_for_testing();
  log_capture logs;
  // No consensus is installed in this test program.
  EXPECT_EQ(nullptr, networkstatus_get_latest_consensus());
  EXPECT_EQ(77, networkstatus_get_param(nullptr, "foo", 77, 0, 100));
  EXPECT_EQ(10000, networkstatus_get_weight_scale_param(nullptr));
  // With no consensus the default is returned as it is, even though -3 lies below the -1 that
  // weights are otherwise raised to.
  EXPECT_EQ(-3, networkstatus_get_bw_weight(nullptr, "Wgg", -3));

  params_consensus bare({}, {}, false, false);
  EXPECT_EQ(77, networkstatus_get_param(&bare.ns, "foo", 77, 0, 100));
  EXPECT_EQ(10000, networkstatus_get_weight_scale_param(&bare.ns));
  EXPECT_EQ(5, networkstatus_get_bw_weight(&bare.ns, "Wmd", 5));
  EXPECT_EQ(0u, logs.size());
}

TEST(NetworkstatusParams, ConfiguredValueOverridesWithinBounds) {
  params_consensus c({"knob=8"}, {});
  // The consensus says 8 and the default is 3, so a result of 3 would show that neither the
  // configured value nor the consensus was used. A configured value counts only from 0 to 10; -1
  // and 11 fall outside and give 8.
  struct row_t {
    const char *name;
    int32_t configured, want;
  } rows[] = {
      {"unset (-1) reads the consensus", -1, 8},
      {"in range wins", 5, 5},
      {"the minimum wins", 0, 0},
      {"the maximum wins", 10, 10},
      {"above the range reads the consensus", 11, 8},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.want, networkstatus_get_overridable_param(
                            &c.ns, row.configured, "knob", 3, 0, 10));
  }
}

TEST(NetworkstatusParams, BandwidthWeightsCappedToTheScale) {
  params_consensus c({"bwweightscale=10000"},
                     {"Wgg=20000", "Wmd=-1", "Wee=6000", "Wbad=-7"});
  log_capture logs;
  EXPECT_EQ(10000, networkstatus_get_bw_weight(&c.ns, "Wgg", 0));
  EXPECT_TRUE(logs.has(LOG_WARN,
                       "Value of consensus weight Wgg was too large, capping "
                       "to 10000"));
  // -1 is the lowest weight allowed, so it passes unchanged.
  EXPECT_EQ(-1, networkstatus_get_bw_weight(&c.ns, "Wmd", 0));
  EXPECT_EQ(6000, networkstatus_get_bw_weight(&c.ns, "Wee", 0));
  EXPECT_EQ(4, networkstatus_get_bw_weight(&c.ns, "Wxx", 4));
  // Below -1 is raised to -1 like any parameter below its minimum.
  EXPECT_EQ(-1, networkstatus_get_bw_weight(&c.ns, "Wbad", 0));

  // The upper bound of a weight is the scale, which is itself a bounded parameter: 0 is raised to
  // 1, and Wgg=3 is then capped to 1.
  params_consensus scaled({"bwweightscale=0"}, {"Wgg=3"});
  EXPECT_EQ(1, networkstatus_get_weight_scale_param(&scaled.ns));
  EXPECT_EQ(1, networkstatus_get_bw_weight(&scaled.ns, "Wgg", 0));
}

// Bounds derived from another parameter can cross; the lookup reports it
// once and still answers within [min, max(min, max)].
TEST(NetworkstatusParams, InconsistentBoundsAreClampedNotFatal) {
  params_consensus c({"lo=3", "hi=50"}, {});
  log_capture logs;
  // The counter is not reset for this test, so only its growth is compared.
  const uint64_t bugs = vek_bug_get_count();
  // The minimum 20 is above the maximum 10, so the upper bound becomes max(20, 10) = 20 and the
  // only possible answer is 20. The value 3 is raised to it, and below 50 is capped to it and the
  // default 1 is raised to it.
  EXPECT_EQ(20, networkstatus_get_param(&c.ns, "lo", 1, 20, 10));
  EXPECT_TRUE(logs.has("Non-fatal assertion"));
  logs.clear();
  EXPECT_EQ(20, networkstatus_get_param(&c.ns, "hi", 1, 20, 10));
  EXPECT_EQ(20, networkstatus_get_param(&c.ns, "absent", 1, 20, 10));
  // Here the bounds are in order but the default 30 is above them; it is capped to 10 and counted
  // as a bug too.
  EXPECT_EQ(10, networkstatus_get_param(&c.ns, "absent", 30, 0, 10));
  // Four lookups broke a rule, so the count grows by at least four, although only the first wrote
  // the message to the log.
  EXPECT_GE(vek_bug_get_count(), bugs + 4);
  EXPECT_FALSE(logs.has("Non-fatal assertion"));
}

}  // namespace
