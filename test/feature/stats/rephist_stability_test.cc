// The relay stability history: runs, down periods, address changes,
// discounting, cleaning and the dump, on a faked clock.
#include <gtest/gtest.h>

#include "feature/stats/rephist.h"
#include "feature/stats/stability_env.h"
#include "support/addr_of.h"
#include "support/log_capture.h"

namespace {

// A relay that is down adds nothing to its mean run length, but its down time lowers the uptime
// fraction. Up from 10:00 to 12:00 and asked about at 13:00, it keeps a mean of 7200 s while the
// fraction falls to 7200 of 10800 s.
TEST_F(stability_test, RunThenDownGivesMtbfAndWfu) {
  const relay_id id('A');
  const vek_addr_t a = addr_of("10.0.0.1");
  rep_hist_note_router_reachable(id, &a, 9001, at("10:00:00"));
  // A run still in progress counts up to the time asked about, so an hour after 10:00 both figures
  // give 3600.
  EXPECT_EQ(3600, rep_hist_get_uptime(id, at("11:00:00")));
  EXPECT_DOUBLE_EQ(3600.0, rep_hist_get_stability(id, at("11:00:00")));
  rep_hist_note_router_unreachable(id, at("12:00:00"));

  EXPECT_DOUBLE_EQ(7200.0, rep_hist_get_stability(id, at("12:00:00")));
  EXPECT_DOUBLE_EQ(7200.0, rep_hist_get_stability(id, at("13:00:00")));
  EXPECT_DOUBLE_EQ(7200.0 / 10800.0,
                   rep_hist_get_weighted_fractional_uptime(id, at("13:00:00")));
  EXPECT_EQ(10800, rep_hist_get_weighted_time_known(id, at("13:00:00")));
  // Uptime is the length of the current run, so it drops to 0 once the relay is down.
  EXPECT_EQ(0, rep_hist_get_uptime(id, at("13:00:00")));
}

// Zero results alone would not tell a missing record from an empty one, so the test ends by
// counting the records that these calls left behind.
TEST_F(stability_test, UnknownRelayAndZeroDigestGiveZero) {
  const relay_id zero('\0');
  rep_hist_note_router_unreachable(zero, at("10:00:00"));
  EXPECT_EQ(0.0, rep_hist_get_stability(zero, at("11:00:00")));
  EXPECT_EQ(0.0, rep_hist_get_weighted_fractional_uptime(zero, at("11:00:00")));
  EXPECT_EQ(0, rep_hist_get_weighted_time_known(zero, at("11:00:00")));

  const relay_id fresh('F');
  EXPECT_EQ(0.0, rep_hist_get_stability(fresh, at("11:00:00")));
  EXPECT_EQ(0.0, rep_hist_get_weighted_fractional_uptime(fresh, at("11:00:00")));
  unsigned long bytes = 0;
  int records = 0;
  rep_hist_get_memory_usage(&bytes, &records);
  EXPECT_EQ(1, records) << "a query makes the record; the zero digest none";
  EXPECT_GT(bytes, 0u);
}

// A run length is added with its sign, so the second run, from 13:00 back to 12:00, takes 3600 s
// off the sum and still counts as a run. Known time reaches 18000 s although 14400 s pass from
// 10:00 to 14:00, because the hour from 12:00 to 13:00 is counted in both down periods.
TEST_F(stability_test, DownReportBeforeRunStartReducesTheSums) {
  const relay_id id('B');
  rep_hist_note_router_reachable(id, nullptr, 0, at("10:00:00"));
  rep_hist_note_router_unreachable(id, at("12:00:00"));
  rep_hist_note_router_reachable(id, nullptr, 0, at("13:00:00"));
  // The clock went back: the run "ends" an hour before it began.
  rep_hist_note_router_unreachable(id, at("12:00:00"));
  // Run lengths 7200 - 3600 over two runs.
  EXPECT_DOUBLE_EQ(1800.0, rep_hist_get_stability(id, at("14:00:00")));
  // Known time is unchanged: 7200 + the hour down from 12:00 to 13:00, and
  // the new down period runs from 12:00 again.
  EXPECT_EQ(10800 + 7200, rep_hist_get_weighted_time_known(id, at("14:00:00")));
}

// A changed address or port while up ends the run, shortened by a penalty, and starts a new one at
// the time of the report. Normally the penalty is 3600 s: of two hours up the first run keeps 3600
// s and the new run has 0 s, so the mean over two runs is 1800 s. The penalty still counts as
// known time, which stays 7200 s.
TEST_F(stability_test, NewAddressWhileUpCountsAPenaltyDownPeriod) {
  struct row {
    const char *name;
    const char *second_addr;
    uint16_t second_port;
    bool testing;
    double mtbf;  // at 11:00, after a run from 09:00
    double wfu;
  };
  // On a testing network the penalty is 240 s: 7200 - 240 leaves 6960 s, or 3480 s as the mean of
  // two runs.
  const row rows[] = {
      {"same address", "10.0.0.1", 9001, false, 7200.0, 1.0},
      {"new address", "10.0.0.2", 9001, false, 1800.0, 3600.0 / 7200.0},
      {"new port", "10.0.0.1", 9002, false, 1800.0, 3600.0 / 7200.0},
      {"new address, testing network", "10.0.0.2", 9001, true, 3480.0,
       6960.0 / 7200.0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    options()->TestingVekNetwork = r.testing;
    const relay_id id('C');
    const vek_addr_t first = addr_of("10.0.0.1");
    const vek_addr_t second = addr_of(r.second_addr);
    rep_hist_note_router_reachable(id, &first, 9001, at("09:00:00"));
    rep_hist_note_router_reachable(id, &second, r.second_port, at("11:00:00"));
    EXPECT_DOUBLE_EQ(r.mtbf, rep_hist_get_stability(id, at("11:00:00")));
    EXPECT_DOUBLE_EQ(r.wfu,
                     rep_hist_get_weighted_fractional_uptime(id, at("11:00:00")));
    EXPECT_EQ(7200, rep_hist_get_weighted_time_known(id, at("11:00:00")));
    // The rows share one identity, so without emptying the history the runs of one row would add
    // to the sums of the next.
    rep_hist_free_all();
    rep_hist_init();
  }
}

// A first report that a relay is down already starts its known time. The half hour until 10:30
// gives 1800 s known and none of it up, hence a fraction of 0.
TEST_F(stability_test, ReachableAfterDownLogsHowLongItWasDown) {
  const relay_id id('\xdd');
  log_capture logs;
  rep_hist_note_router_unreachable(id, at("10:00:00"));
  rep_hist_note_router_reachable(id, nullptr, 0, at("10:30:00"));
  EXPECT_TRUE(logs.has(LOG_INFO, "Router " + std::string(40, 'D') +
                                     " is now non-Running; it was "
                                     "previously untracked."));
  EXPECT_TRUE(logs.has(LOG_INFO, "is now Running; it had been down since "
                                 "2026-12-17 10:00:00."));
  EXPECT_EQ(1800, rep_hist_get_weighted_time_known(id, at("10:30:00")));
  EXPECT_DOUBLE_EQ(0.0, rep_hist_get_weighted_fractional_uptime(id, at("10:30:00")));
}

// Discounting works in whole periods of 43200 s, each multiplying the sums by 0.95. Thirty hours
// hold two whole periods, so 10000 becomes 10000 * 0.95 * 0.95 = 9025, and the next discounting is
// due when the third ends, 36 hours after the first call.
TEST_F(stability_test, DiscountingAppliesOneFactorPerPeriod) {
  struct row {
    const char *name;
    time_t later;     // seconds after the first discounting
    long known;       // of a single 10000-second run
    time_t next;      // returned, relative to the first discounting
  };
  const row rows[] = {
      {"an hour later: nothing", 3600, 10000, 43200},
      {"twelve hours later: once", 43200, 9500, 86400},
      {"thirty hours later: twice", 30 * 3600, 9025, 3 * 43200},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const relay_id id('E');
    const time_t start = at("00:00:00");
    rep_hist_note_router_reachable(id, nullptr, 0, start - 10000);
    rep_hist_note_router_unreachable(id, start);
    // The first call sets the schedule and discounts nothing, as the row that stays at 10000
    // shows.
    EXPECT_EQ(start + 43200, rep_hist_downrate_old_runs(start));
    EXPECT_EQ(start + r.next, rep_hist_downrate_old_runs(start + r.later));
    // Known time without the down period since START; the mean time
    // between failures is a ratio, which discounting keeps.
    EXPECT_EQ(r.known, rep_hist_get_weighted_time_known(id, start));
    // Run lengths and the number of runs shrink by the same factor: after one period, 9500 s over
    // 0.95 runs is again 10000 s.
    EXPECT_DOUBLE_EQ(10000.0, rep_hist_get_stability(id, start));
    rep_hist_free_all();
    rep_hist_init();
  }
}

// Without any history the answer is 1. The first report, even of a relay that is down, starts the
// waiting time and turns the answer to 0.
TEST_F(stability_test, EnoughStabilityOnlyFourHoursAfterTrackingBegan) {
  EXPECT_EQ(1, rep_hist_have_measured_enough_stability())
      << "tracking never began";
  rep_hist_note_router_unreachable(relay_id('G'), time(nullptr));
  EXPECT_EQ(0, rep_hist_have_measured_enough_stability());
}

// The three records hold a finished run, a down report without a run, and a run in progress.
TEST_F(stability_test, CleaningDropsStaleRecords) {
  const relay_id ran('H'), never_ran('I'), running('J');
  rep_hist_note_router_reachable(ran, nullptr, 0, at("09:00:00"));
  rep_hist_note_router_unreachable(ran, at("10:00:00"));
  rep_hist_note_router_unreachable(never_ran, at("10:00:00"));
  rep_hist_note_router_reachable(running, nullptr, 0, at("10:00:00"));
  unsigned long bytes = 0;
  int records = 0;

  options()->AuthoritativeDirectory = 1;
  // The cutoff lies ahead of the clock, so no record is recent enough to be kept for its age. What
  // stays here stays because of the authority setting.
  rep_history_clean(time(nullptr) + 10);
  rep_hist_get_memory_usage(&bytes, &records);
  EXPECT_EQ(2, records) << "an authority drops only the record with no run";

  options()->AuthoritativeDirectory = 0;
  rep_history_clean(time(nullptr) - 3600);
  rep_hist_get_memory_usage(&bytes, &records);
  EXPECT_EQ(2, records) << "records made since BEFORE stay";
  // With the setting off, the same cutoff drops the finished run and the run still in progress
  // alike.
  rep_history_clean(time(nullptr) + 10);
  rep_hist_get_memory_usage(&bytes, &records);
  EXPECT_EQ(0, records);
  EXPECT_EQ(0u, bytes);
}

// The run from 10:00 to 12:00 gives a mean of 7200 s, printed as 2:00:00; the hour down before the
// dump does not change it.
TEST_F(stability_test, DumpListsEachRelayWithItsMtbf) {
  const relay_id id('\xab');
  rep_hist_note_router_reachable(id, nullptr, 0, at("10:00:00"));
  rep_hist_note_router_unreachable(id, at("12:00:00"));
  log_capture logs;
  rep_hist_dump_stats(at("13:00:00"), LOG_NOTICE);
  EXPECT_TRUE(logs.has_message(LOG_NOTICE,
                               "--------------- Dumping history information:"));
  std::string hex;
  for (int i = 0; i < 20; ++i)
    hex += "AB";
  EXPECT_TRUE(logs.has_message(
      LOG_NOTICE, "OR (unknown) [" + hex + "]: wmtbf 2:00:00"))
      << logs.dump();
}

}  // namespace
