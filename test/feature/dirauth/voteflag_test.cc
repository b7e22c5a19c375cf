// The flags an authority votes: thresholds over populations of known
// bandwidths, the "flag-thresholds" text, the Running rule with its
// reachability times, and each flag's rule and override, over generated
// descriptors and a stability history fed at chosen times.
#include "feature/dirauth/voteflag.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dirauth_fixture.h"
#include "feature/dirauth/bwauth.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/stats/rephist.h"
#include "feature/stats/rephist_stability_internal.h"
#include "support/dirdocs/dirdocs_routerdesc.h"

namespace {

// Builds small relay populations in the process-wide router and node lists and checks the flags
// they would be voted. add() renders a descriptor, loads it through the parser and returns its
// node; a test then alters the node or the options. thresholds_line() computes the cut-offs over
// the whole population, and entry() turns one node into a status. The cut-offs are kept between
// calls, so a test of a flag that depends on them needs thresholds_line() after its relays are in
// place and before entry().
constexpr time_t kDay = 86400;

struct Flags : dirauth_fixture {
  void SetUp() override {
    dirauth_fixture::SetUp();
    // Lets descriptors load even when their generated address is a private one.
    options->DirAllowPrivateAddresses = 1;
    rep_hist_init();
  }
  // The lists, the history and the bandwidth cache are global, so relays left here would count in
  // the next test's thresholds.
  void TearDown() override {
    routerlist_free_all();
    nodelist_free_all();
    rep_hist_free_all();
    dirserv_clear_measured_bw_cache();
    dirauth_fixture::TearDown();
  }
  // A running, valid relay advertising BW_KB kilobytes/s.
  node_t *add(uint32_t bw_kb, dirdocs_routerdesc_fields f = {}) {
    keys.push_back(std::make_unique<dirdocs_relay_keys>());
    // Descriptors state bytes per second, and a kilobyte is 1000 here: add(30) is later seen as a
    // threshold of 30000.
    const std::string bw = std::to_string(bw_kb * 1000);
    f.bandwidth = bw + " " + bw + " " + bw;
    f.platform = "Vek 0.4.9.18 on Linux";
    // A nickname left at "relay" gets the number of keys made so far, which keeps names distinct
    // within a test.
    if (f.nickname == "relay")
      f.nickname = "relay" + std::to_string(keys.size());
    // Zero stands for no chosen time and becomes ten minutes ago; RunningRule relies on this
    // default.
    if (!f.published)
      f.published = now - 600;
    const std::string desc = dirdocs_routerdesc(*keys.back(), f);
    EXPECT_EQ(1, router_load_routers_from_string(desc.c_str(), nullptr,
                                                 SAVED_NOWHERE, nullptr, 0,
                                                 nullptr));
    // EXPECT is used because a gtest ASSERT cannot return from a function that yields a value; a
    // failed load therefore gives the caller null.
    node_t *node = node_get_mutable_by_id(keys.back()->id_digest().data());
    EXPECT_NE(nullptr, node);
    if (node)
      node->is_running = 1;
    return node;
  }
  // The getter only prints what was computed last, so the computation comes first. The text
  // belongs to the caller and is copied before it is freed.
  std::string thresholds_line() {
    dirserv_compute_performance_thresholds(nullptr);
    char *line = dirserv_get_flag_thresholds_line();
    std::string out = line;
    vek_free(line);
    return out;
  }
  routerstatus_t entry(node_t *node, int badexits = 1, int middleonly = 1) {
    routerstatus_t rs;
    dirauth_set_routerstatus_from_routerinfo(&rs, node, node->ri, now,
                                             badexits, middleonly);
    return rs;
  }
  // Not emptied when a test clears the router lists between rows, so after a row of eight relays
  // the next one starts at "relay9".
  std::vector<std::unique_ptr<dirdocs_relay_keys>> keys;
};

// The value of KEY= in the thresholds LINE.
std::string value_of(const std::string &line, const std::string &key) {
  // Takes the first match of the key with its "=", so "fast-speed" in "stable-mtbf=0
  // fast-speed=30000 guard-wfu=0.000%" gives "30000". A missing key gives an empty string, which
  // differs from a value of "0".
  const size_t at = line.find(key + "=");
  if (at == std::string::npos)
    return "";
  const size_t start = at + key.size() + 1;
  // For the last key there is no space to find; npos minus start is still huge, and substr stops
  // at the end of the line.
  return line.substr(start, line.find(' ', start) - start);
}

TEST_F(Flags, EmptyPopulationLine) {
  EXPECT_EQ(
      "stable-uptime=0 stable-mtbf=0 fast-speed=0 guard-wfu=0.000% "
      "guard-tk=0 guard-bw-inc-exits=0 guard-bw-exc-exits=0 enough-mtbf=1 "
      "ignoring-advertised-bws=0",
      thresholds_line());
}

TEST_F(Flags, ThresholdsOfKnownPopulations) {
  struct row {
    const char *name;
    std::vector<uint32_t> bws_kb;
    void (*tweak)(dirauth_options_t *);
    const char *fast, *guard_inc;
  };
  // With eight sorted speeds, a quarter of the way is position 2 counting from 0, thus 30000, and
  // the default guard fraction 0.75 is position 6, thus 70000. Fraction 1.0 would be position 8,
  // past the end, and must settle on the last, 80000.
  const std::vector<uint32_t> tens = {10, 20, 30, 40, 50, 60, 70, 80};
  const row rows[] = {
      {"12.5th percentile below 38 takes the 25th", tens,
       [](dirauth_options_t *) {}, "30000", "70000"},
      {"fast guarantee caps the threshold",
       std::vector<uint32_t>(8, 500),
       [](dirauth_options_t *d) { d->AuthDirFastGuarantee = 200000; },
       "200000", "500000"},
      {"fraction 1.0 takes the largest", tens,
       [](dirauth_options_t *d) {
         d->AuthDirVoteGuardBwThresholdFraction = 1.0;
       },
       "30000", "80000"},
      {"fraction 0 takes the smallest", tens,
       [](dirauth_options_t *d) {
         d->AuthDirVoteGuardBwThresholdFraction = 0;
       },
       "30000", "10000"},
      {"relays under 4 KB/s do not count", {2, 3, 100},
       [](dirauth_options_t *) {}, "100000", "100000"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts from an empty population and the same two option values, so neither relays
    // nor a tweak of an earlier row can shift its thresholds.
    routerlist_free_all();
    nodelist_free_all();
    d_options->AuthDirFastGuarantee = 100 * 1024;
    d_options->AuthDirVoteGuardBwThresholdFraction = 0.75;
    r.tweak(d_options);
    for (uint32_t bw : r.bws_kb)
      add(bw);
    const std::string line = thresholds_line();
    EXPECT_EQ(r.fast, value_of(line, "fast-speed")) << line;
    EXPECT_EQ(r.guard_inc, value_of(line, "guard-bw-inc-exits")) << line;
    // Holds only because no relay in these rows is an exit.
    EXPECT_EQ(r.guard_inc, value_of(line, "guard-bw-exc-exits"))
        << "no exits: both lists agree";
  }
}

TEST_F(Flags, OnlyActiveRelaysCount) {
  // The three relays that must be ignored are all slower than the fourth, so counting one could
  // pull the threshold below 50000. Each fails for a different reason: not running, hibernating,
  // not valid.
  add(10)->is_running = 0;
  dirdocs_routerdesc_fields hibernating;
  hibernating.extra_lines = "hibernating 1\n";
  add(20, hibernating);
  add(30)->is_valid = 0;
  add(50);
  EXPECT_EQ("50000", value_of(thresholds_line(), "fast-speed"));
}

TEST_F(Flags, RunningRule) {
  struct row {
    const char *name;
    time_t last_reachable_ago;  // 0: never reached
    bool hibernating;
    int test_reachability;
    bool running;
  };
  const row rows[] = {
      {"reached a minute ago", 60, false, 1, true},
      {"reached 45 minutes ago", 2700, false, 1, false},
      {"never reached", 0, false, 1, false},
      {"not tested: up", 0, false, 0, true},
      {"hibernating, reached 30 minutes after publishing", 0, true, 1, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    routerlist_free_all();
    nodelist_free_all();
    d_options->AuthDirTestReachability = r.test_reachability;
    dirdocs_routerdesc_fields f;
    if (r.hibernating)
      f.extra_lines = "hibernating 1\n";
    // add() leaves the node marked as running, so the rows expecting false show that the rule
    // clears the mark.
    node_t *node = add(100, f);
    ASSERT_NE(nullptr, node);
    // Published at now - 600, the relay gets a reach time of now + 1200. That is recent enough for
    // the Running rule by itself, so hibernation is what decides this row.
    if (r.hibernating)
      node->last_reachable = node->ri->cache_info.published_on + 1800;
    else if (r.last_reachable_ago)
      node->last_reachable = now - r.last_reachable_ago;
    dirserv_set_router_is_running(node->ri, now);
    EXPECT_EQ(r.running, bool(node->is_running));
  }
}

TEST_F(Flags, StableByGuaranteedMtbfWhenHistoryIsEnough) {
  // Five hours of tracking are enough for the authority to judge by mean time between failures,
  // which "enough-mtbf=1" confirms below.
  rephist_tracked_since() = now - 5 * 3600;
  const time_t mtbf_days[] = {1, 6, 10, 10, 10};
  std::vector<node_t *> nodes;
  for (time_t days : mtbf_days) {
    node_t *node = add(100);
    // One unbroken run starting that many days ago makes the relay's mean time between failures
    // equal to the run's length so far.
    rep_hist_note_router_reachable(node->identity, nullptr, 0,
                                   now - days * kDay);
    nodes.push_back(node);
  }
  const std::string line = thresholds_line();
  EXPECT_EQ("1", value_of(line, "enough-mtbf"));
  // Sorted, the values are 1, 6, 10, 10 and 10 days, so the middle one is 10 days. The six-day
  // relay is below it and can be Stable only through the guarantee.
  const long mtbf = std::stol(value_of(line, "stable-mtbf"));
  EXPECT_GE(mtbf, 10 * kDay) << "the low median";
  EXPECT_LE(mtbf, 10 * kDay + 30) << "the clock runs while we compute";
  EXPECT_FALSE(entry(nodes[0]).is_stable) << "one day: below both";
  EXPECT_TRUE(entry(nodes[1]).is_stable) << "six days: the 5-day guarantee";
  EXPECT_TRUE(entry(nodes[2]).is_stable);
}

TEST_F(Flags, MarksAndOverrides) {
  dirdocs_routerdesc_fields f;
  f.extra_lines = "hidden-service-dir\ntunnelled-dir-server\n";
  node_t *node = add(100, f);
  // Called for its effect, as Fast is judged against the computed threshold; this lone relay sets
  // the threshold it then meets.
  thresholds_line();
  routerstatus_t rs = entry(node);
  EXPECT_TRUE(rs.is_fast);
  EXPECT_TRUE(rs.is_valid);
  EXPECT_TRUE(rs.is_v2_dir);
  EXPECT_FALSE(rs.is_staledesc);

  node->pin_hsdir = 1;
  EXPECT_TRUE(entry(node).is_hs_dir) << "pinned HSDir";
  node->is_middle_only = 1;
  rs = entry(node);
  EXPECT_TRUE(rs.is_middle_only);
  EXPECT_TRUE(rs.is_bad_exit) << "middle-only also lists BadExit";
  EXPECT_FALSE(rs.is_hs_dir) << "middle-only wins over the pin";
  EXPECT_FALSE(rs.is_v2_dir);
  // The node is still marked middle-only here; passing 0 for both arguments keeps that mark out of
  // the status.
  EXPECT_FALSE(entry(node, 0, 0).is_middle_only) << "not listed";
  node->is_middle_only = 0;
  // The middle-only mark is removed first, since it alone would already take both flags away and
  // hide what the strip marks do.
  node->strip_hsdir = node->strip_v2dir = 1;
  rs = entry(node);
  EXPECT_FALSE(rs.is_hs_dir);
  EXPECT_FALSE(rs.is_v2_dir);

  // Testing networks name their exits and guards.
  options->TestingVekNetwork = 1;
  // The exit set names this relay, while the test gives no guard set; with the strict option a
  // relay outside the guard set loses the flag.
  d_options->TestingDirAuthVoteExit = routerset_new();
  ASSERT_EQ(0, routerset_parse(d_options->TestingDirAuthVoteExit,
                               node->ri->nickname, "test"));
  d_options->TestingDirAuthVoteGuardIsStrict = 1;
  rs = entry(node);
  EXPECT_TRUE(rs.is_exit);
  EXPECT_FALSE(rs.is_possible_guard);
}

TEST_F(Flags, StaleDescriptorAfterEighteenHours) {
  dirdocs_routerdesc_fields f;
  // One minute past the limit of 18 hours. The certificate time is set separately to an hour ago,
  // so that only the publication time is old.
  f.published = now - 18 * 3600 - 60;
  f.cert_time = now - 3600;
  node_t *node = add(100, f);
  EXPECT_TRUE(entry(node).is_staledesc);
}

}  // namespace
