// Whether enough directory information is present: the cached answer and
// its status text, the notices when it changes, the consensus path kind,
// the needed share of paths and the descriptor-loading progress.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "feature/nodelist/routerset.h"
#include "lib/log/log.h"
#include "support/log_capture.h"
#include "feature/nodelist/dirinfo_fixture.h"

namespace {

// Checks the cached yes-or-no answer of router_have_minimum_dir_info together with what is derived
// along with it: the status string, the path kind and the progress figure. The inherited fixture
// supplies the consensus, and tests then add microdescriptors or change options and ask again. The
// answer is kept between calls, so a test that alters an option such as MiddleNodes has to call
// router_dir_info_changed before the next question. Log captures show when an answer was computed
// anew and when a change was announced.
struct DirInfoSufficiency : DirInfoFixture {};

// Counts messages and not occurrences: a message that holds the text twice still adds one.
size_t dirinfo_count(const log_capture &logs, const std::string &text) {
  size_t n = 0;
  for (const captured_log_t &e : logs.all())
    n += e.msg.find(text) != std::string::npos;
  return n;
}

// The guard, middle and end percentages of a "We need more" status text.
struct dirinfo_shares {
  // The value -1 marks a share that was not read, which a real percentage cannot be.
  int guard = -1, mid = -1, end = -1;
};
// Reads the numbers from the fixed wording of the status, where "%%" matches a literal percent
// sign. If the wording is absent or breaks off, the remaining shares stay at -1.
dirinfo_shares shares_in(const char *status) {
  dirinfo_shares s;
  const char *p = strstr(status, "(We have ");
  if (p)
    std::sscanf(p, "(We have %d%% of guards bw, %d%% of midpoint bw, and "
                "%d%%", &s.guard, &s.mid, &s.end);
  return s;
}

TEST_F(DirInfoSufficiency, DisableNetworkDelaysWithOneNotice) {
  options.get()->DisableNetwork = 1;
  log_capture logs;
  // Asking repeatedly must not repeat the notice, hence the count of one below.
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(router_have_minimum_dir_info());
  EXPECT_STREQ(get_dir_info_status_string(), "DisableNetwork is set.");
  const std::string notice =
      "Delaying directory fetches: DisableNetwork is set.";
  EXPECT_EQ(dirinfo_count(logs, notice), 1u);
  EXPECT_EQ(logs.find(notice)->severity, LOG_NOTICE);
  // Allowed once in between: the notice comes again.
  options.get()->DisableNetwork = 0;
  // Still false, but for another reason, as no consensus is installed. That the status text
  // changes without a call to router_dir_info_changed shows that the network setting is looked at
  // on every question.
  EXPECT_FALSE(router_have_minimum_dir_info());
  EXPECT_STREQ(get_dir_info_status_string(), "We have no usable consensus.");
  options.get()->DisableNetwork = 1;
  EXPECT_FALSE(router_have_minimum_dir_info());
  EXPECT_EQ(dirinfo_count(logs, notice), 2u);
  EXPECT_EQ(count_loading_descriptors_progress(), 0);
}

TEST_F(DirInfoSufficiency, EnoughOnceTheMicrodescriptorsArrive) {
  const std::vector<dirdocs_relay> relays = dirinfo_relays(true);
  install_dirinfo_consensus(relays);
  EXPECT_FALSE(router_have_minimum_dir_info());
  // A search from the end limited to position 0 is a test for a prefix; the percentages that
  // follow are left open.
  EXPECT_EQ(std::string(get_dir_info_status_string())
                .rfind("We need more microdescriptors: we have 0/10, and "
                       "can only build 0% of likely paths. (We have ", 0),
            0u)
      << get_dir_info_status_string();
  EXPECT_EQ(count_loading_descriptors_progress(), 50);

  log_capture logs;
  ASSERT_EQ(add_microdescs(relays), 10);
  EXPECT_TRUE(router_have_minimum_dir_info());
  const captured_log_t *enough = logs.find(
      "We now have enough directory information to build circuits.");
  ASSERT_NE(enough, nullptr);
  EXPECT_EQ(enough->severity, LOG_NOTICE);
  EXPECT_EQ(router_have_consensus_path(), CONSENSUS_PATH_EXIT);
  // Zero stands for nothing left to load, not for the start, which was 50 above.
  EXPECT_EQ(count_loading_descriptors_progress(), 0);

  // The answer is kept until something changes.
  logs.clear();
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(router_have_minimum_dir_info());
  // The " usable, " message accompanies a computation, so its absence shows that all five answers
  // came from the kept one.
  EXPECT_EQ(dirinfo_count(logs, " usable, "), 0u);
  router_dir_info_changed();
  EXPECT_TRUE(router_have_minimum_dir_info());
  EXPECT_GT(dirinfo_count(logs, " usable, "), 0u);
  // A new computation with the same result must stay silent; only a change of the answer is
  // announced.
  EXPECT_EQ(dirinfo_count(logs, "We now have enough"), 0u);
}

TEST_F(DirInfoSufficiency, LosingAndRegainingIsLoud) {
  const std::vector<dirdocs_relay> relays = dirinfo_relays(true);
  install_dirinfo_consensus(relays);
  add_microdescs(relays);
  ASSERT_TRUE(router_have_minimum_dir_info());

  log_capture logs;
  // Middle relays nobody has: no path can be built.
  routerset_t *nowhere = routerset_new();
  // The set parses well but matches no relay in the consensus, so no middle relay is left to count
  // and the status reads 0/0.
  ASSERT_EQ(0, routerset_parse(nowhere, "nosuchrelay", "MiddleNodes"));
  options.get()->MiddleNodes = nowhere;
  router_dir_info_changed();
  EXPECT_FALSE(router_have_minimum_dir_info());
  const captured_log_t *lost = logs.find(
      "Our directory information is no longer up-to-date enough to build "
      "circuits: We need more microdescriptors: we have 0/0");
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->severity, LOG_NOTICE);
  EXPECT_EQ(router_have_consensus_path(), CONSENSUS_PATH_UNKNOWN);

  routerset_free(options.get()->MiddleNodes);
  router_dir_info_changed();
  EXPECT_TRUE(router_have_minimum_dir_info());
  const captured_log_t *back = logs.find(
      "We now have enough directory information to build circuits.");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->severity, LOG_NOTICE);
}

TEST_F(DirInfoSufficiency, NoExitsTakeTheMiddleShare) {
  const std::vector<dirdocs_relay> relays = dirinfo_relays(false);
  install_dirinfo_consensus(relays);
  // With half of the microdescriptors present, a needed share of 95% keeps the answer at no, so
  // the status text with its percentages remains available.
  options.get()->PathsNeededToBuildCircuits = 0.95;
  log_capture logs;
  add_microdescs({relays.begin(), relays.begin() + 5});
  EXPECT_FALSE(router_have_minimum_dir_info());
  const char *status = get_dir_info_status_string();
  EXPECT_NE(strstr(status, "we have 5/10"), nullptr) << status;
  EXPECT_NE(strstr(status, "end bw (no exits in consensus, using mid)"),
            nullptr) << status;
  const dirinfo_shares s = shares_in(status);
  // Must be checked as well as the equality below, which would also hold if both shares were left
  // at -1.
  EXPECT_GT(s.mid, 0);
  EXPECT_EQ(s.end, s.mid);
  EXPECT_EQ(router_have_consensus_path(), CONSENSUS_PATH_INTERNAL);
  // Forces a second computation, so that the single notice counted below proves it is not
  // repeated.
  router_dir_info_changed();
  EXPECT_FALSE(router_have_minimum_dir_info());
  EXPECT_EQ(dirinfo_count(logs, "The current consensus has no exit nodes. "
                                "Vek can only build internal paths"),
            1u);
  const int progress = count_loading_descriptors_progress();
  EXPECT_GE(progress, 50);
  EXPECT_LE(progress, 74);
}

TEST_F(DirInfoSufficiency, NeededShareOfPaths) {
  struct row {
    const char *name;
    double option;  // PathsNeededToBuildCircuits
    int param;      // "min_paths_for_circs_pct", or -1 for none
    double expected;
  };
  // An option of -1 leaves the choice to the consensus parameter, which is a percentage held
  // between 25 and 95: 10 becomes 0.25 and 99 becomes 0.95. Without either the share is 0.60, and
  // a set option wins over the parameter.
  const std::vector<row> rows = {
      {"default", -1, -1, 0.60},
      {"option", 0.5, 10, 0.5},
      {"parameter", -1, 70, 0.70},
      {"parameter below the minimum", -1, 10, 0.25},
      {"parameter above the maximum", -1, 99, 0.95},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    options.get()->PathsNeededToBuildCircuits = r.option;
    // The parameters are global, so the value of the previous row would otherwise reach a row that
    // sets none.
    networkstatus_clear_params_for_testing();
    if (r.param >= 0)
      networkstatus_set_param_for_testing("min_paths_for_circs_pct", r.param);
    EXPECT_DOUBLE_EQ(get_frac_paths_needed_for_circs(options.get(), nullptr),
                     r.expected);
  }
  networkstatus_clear_params_for_testing();
}

TEST_F(DirInfoSufficiency, LoadingProgress) {
  struct row {
    double paths, needed;
    int expected;
  };
  // The expected figures fit 50 plus 24 times the reached part of the need, cut to a whole number:
  // 0.4 of 0.5 is 0.8, 50 + 19.2 gives 69. Exactly meeting the need still reports 74; going beyond
  // it gives 0. The last row has a need of zero, where that quotient would divide by zero, and
  // expects 0.
  const std::vector<row> rows = {
      {0.0, 0.5, 50},  {0.4, 0.5, 69}, {0.5, 0.5, 74},
      {0.51, 0.5, 0},  {0.1, 0.25, 59}, {0.95, 0.95, 74},
      {0.3, 0.0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.paths << " of " << r.needed);
    EXPECT_EQ(loading_descriptors_progress(r.paths, r.needed), r.expected);
  }
}

}  // namespace
