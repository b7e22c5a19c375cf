// The build-time history in the state file: what a save writes and a load
// brings back, broken and hand-edited files, a history far larger than
// the ring, and a model switched off between runs.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/or/circuitstats_test_util.h"

namespace {

// The tests go through the real state file in dir: load() writes text and reads it into cbt,
// save() writes the state and reads the file back. To imitate a restart, call or_state_load()
// directly, because load() would overwrite the file just saved.
struct BuildTimeState : build_time_fixture {
  // Writes TEXT as the state file and loads it.
  void load(const std::string &text) {
    if (or_state_loaded())
      or_state_free_all();
    dir.put("state", text);
    // A return of 0 doesn't mean the history was accepted: the broken histories below pass here
    // too. ASSERT also leaves only this helper, not the calling test.
    ASSERT_EQ(0, or_state_load());
  }
  // Saves the state; returns the file's build-time lines, in file order.
  std::vector<std::string> save() {
    // A due time of 0 makes the write due now, so the save isn't put off.
    or_state_mark_dirty(get_or_state(), 0);
    EXPECT_EQ(0, or_state_save(approx_time()));
    std::vector<std::string> lines;
    std::istringstream in(slurp(dir.sub("state")));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("CircuitBuild") ||
          line.starts_with("TotalBuildTimes"))
        lines.push_back(line);
    }
    return lines;
  }
};

const char three_samples[] =
    "TotalBuildTimes 3\n"
    "CircuitBuildAbandonedCount 1\n"
    "CircuitBuildTimeBin 5 1\n"
    "CircuitBuildTimeBin 15 1\n";

TEST_F(BuildTimeState, SmallHistoryLoadsAndSavesUnchanged) {
  load(three_samples);
  EXPECT_EQ(3, cbt->total_build_times);
  EXPECT_EQ(1, in_ring(5));
  EXPECT_EQ(1, in_ring(15));
  EXPECT_EQ(1, in_ring(CBT_ABANDONED_TIME));
  // The 2 lines are the bin lines; the abandoned sample counts among the 3 values only.
  EXPECT_TRUE(logs.has("Loaded 3/3 values from 2 lines in circuit time "
                       "histogram"));
  // A save puts the bins first in rising order, then the abandoned count, then the total, though
  // the loaded text began with the total.
  const std::vector<std::string> expect = {
      "CircuitBuildTimeBin 5 1", "CircuitBuildTimeBin 15 1",
      "CircuitBuildAbandonedCount 1", "TotalBuildTimes 3"};
  EXPECT_EQ(expect, save());
}

TEST_F(BuildTimeState, LearnedHistorySurvivesARestart) {
  load("");
  // Bins are 10 ms wide and saved by midpoint, so 1003 and 1007 both become 1005 (60 + 40 = 100)
  // and 2000 becomes 2005. The total includes abandoned samples: 100 + 1 + 2 = 103.
  add(1003, 60);
  add(1007, 40);
  add(2000, 1);
  add(CBT_ABANDONED_TIME, 2);
  circuit_build_times_set_timeout(cbt);
  const double timeout = cbt->timeout_ms;
  const std::vector<std::string> expect = {
      "CircuitBuildTimeBin 1005 100", "CircuitBuildTimeBin 2005 1",
      "CircuitBuildAbandonedCount 2", "TotalBuildTimes 103"};
  EXPECT_EQ(expect, save());

  or_state_free_all();
  // Clearing the model makes the file the only source, so the checks below can't pass on samples
  // still in memory.
  circuit_build_times_init(cbt);
  ASSERT_EQ(0, or_state_load());
  EXPECT_EQ(103, cbt->total_build_times);
  EXPECT_EQ(100, in_ring(1005));
  EXPECT_EQ(1, in_ring(2005));
  EXPECT_EQ(2, in_ring(CBT_ABANDONED_TIME));
  // Loaded samples are bin midpoints, so the fit moves a little.
  EXPECT_EQ(1, cbt->timeout_computed);
  EXPECT_NEAR(timeout, cbt->timeout_ms, 10);
}

TEST_F(BuildTimeState, BrokenHistoriesAreRefusedAndEmptied) {
  struct row {
    const char *name;
    const char *text;
    const char *warning;
  };
  // Abandoned samples count against the total: 4 already exceed 3, so the bin line is refused, and
  // the warning says 1 because it numbers binned samples only. The numeric limits are tested one
  // step outside: 2147483648 is INT32_MAX + 1 and 4294967296 is UINT32_MAX + 1.
  const row rows[] = {
      {"abandoned without a total",
       "TotalBuildTimes 0\nCircuitBuildAbandonedCount 2\n",
       "CircuitBuildAbandonedCount count is above 0 but no TotalBuildTimes "
       "have been found. Unable to parse broken state file"},
      {"bin beyond the total", "TotalBuildTimes 3\nCircuitBuildTimeBin 5 4\n",
       "Too many build times in state file. Stopping short before 4"},
      {"abandoned beyond the total",
       "TotalBuildTimes 3\nCircuitBuildAbandonedCount 4\n"
       "CircuitBuildTimeBin 5 1\n",
       "Stopping short before 1"},
      {"total above the lines", "TotalBuildTimes 5\nCircuitBuildTimeBin 5 2\n",
       "Build times count mismatch. Read 2 times, but file says 5"},
      {"one field", "TotalBuildTimes 1\nCircuitBuildTimeBin 5\n",
       "Too few arguments to CircuitBuildTime"},
      {"bin not a number", "TotalBuildTimes 1\nCircuitBuildTimeBin x5 1\n",
       "Unparsable bin number"},
      {"bin beyond 32 bits signed",
       "TotalBuildTimes 1\nCircuitBuildTimeBin 2147483648 1\n",
       "Unparsable bin number"},
      {"negative count", "TotalBuildTimes 1\nCircuitBuildTimeBin 5 -1\n",
       "Unparsable bin count"},
      {"count beyond 32 bits",
       "TotalBuildTimes 1\nCircuitBuildTimeBin 5 4294967296\n",
       "Unparsable bin count"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Some rows expect the same warning, so an earlier row's message must not satisfy this one.
    logs.clear();
    load(r.text);
    EXPECT_TRUE(logs.has(LOG_WARN, r.warning));
    EXPECT_EQ(0, cbt->total_build_times);
    EXPECT_EQ(0u, cbt->build_times[0]);
    EXPECT_EQ(60000, cbt->timeout_ms);
    // load() doesn't show the parse failure, so the parse is repeated on a fresh model to see its
    // -1.
    circuit_build_times_init(cbt);
    EXPECT_EQ(-1, circuit_build_times_parse_state(cbt, get_or_state()));
  }
}

TEST_F(BuildTimeState, BadLineAfterACompleteHistoryKeepsItButFails) {
  load("TotalBuildTimes 1\nCircuitBuildTimeBin 5 1\n"
       "CircuitBuildTimeBin zz 1\n");
  // The first bin line already reaches the total of 1, so the bad line costs only the return
  // value: -1 doesn't mean the model is empty. The total is still 1 after this second parse, so
  // samples aren't added twice.
  EXPECT_EQ(-1, circuit_build_times_parse_state(cbt, get_or_state()));
  EXPECT_EQ(1, cbt->total_build_times);
  EXPECT_EQ(1, in_ring(5));
}

TEST_F(BuildTimeState, OnlyAbandonedSamplesRestartLearning) {
  // The two counts agree, so this file isn't broken; its history is dropped because no sample is a
  // completed build.
  load("TotalBuildTimes 4\nCircuitBuildAbandonedCount 4\n");
  EXPECT_EQ(0, cbt->total_build_times);
  EXPECT_EQ(60000, cbt->timeout_ms);
  EXPECT_TRUE(logs.has(LOG_NOTICE, "CBT history has no completed "
                                   "observations; restarting conservative "
                                   "learning. samples=4 abandoned=4"));
  // An empty history leaves no lines.
  EXPECT_TRUE(save().empty());
}

TEST_F(BuildTimeState, HugeHistoryLoadsAThousandAtRandom) {
  load("TotalBuildTimes 2000000000\n"
       "CircuitBuildAbandonedCount 1000\n"
       "CircuitBuildTimeBin 1005 1000000000\n"
       "CircuitBuildTimeBin 2005 999999000\n");
  EXPECT_TRUE(logs.has(LOG_NOTICE, "Decreasing the circuit time history "
                                   "from 2000000000 to 1000."));
  EXPECT_EQ(CBT_NCIRCUITS_TO_OBSERVE, cbt->total_build_times);
  // A fair draw splits the two bins about evenly (sd 16); the abandoned
  // samples are one in two million.
  EXPECT_NEAR(500, in_ring(1005), 100);
  EXPECT_EQ(1000, in_ring(1005) + in_ring(2005) + in_ring(CBT_ABANDONED_TIME));
  EXPECT_EQ(1, cbt->timeout_computed);
  const std::vector<std::string> saved = save();
  EXPECT_EQ("TotalBuildTimes 1000", saved.back());
}

TEST_F(BuildTimeState, FullRingLoadsEverySample) {
  // 600 + 300 + 100 fills the ring exactly, so nothing is drawn at random and the counts must
  // match.
  load("TotalBuildTimes 1000\nCircuitBuildAbandonedCount 100\n"
       "CircuitBuildTimeBin 505 600\nCircuitBuildTimeBin 1505 300\n");
  EXPECT_EQ(600, in_ring(505));
  EXPECT_EQ(300, in_ring(1505));
  EXPECT_EQ(100, in_ring(CBT_ABANDONED_TIME));
  EXPECT_FALSE(logs.has("Decreasing"));
}

TEST_F(BuildTimeState, SwitchedOffModelKeepsTheStoredLines) {
  options->LearnCircuitBuildTimeout = 0;
  load(three_samples);
  EXPECT_EQ(0, cbt->total_build_times);
  const std::vector<std::string> expect = {
      "CircuitBuildTimeBin 5 1", "CircuitBuildTimeBin 15 1",
      "CircuitBuildAbandonedCount 1", "TotalBuildTimes 3"};
  // The model is empty here, so these lines come from the loaded state; saving the empty model
  // instead would erase the history.
  EXPECT_EQ(expect, save());

  // Back on at the next start, the history is still there.
  options->LearnCircuitBuildTimeout = 1;
  or_state_free_all();
  ASSERT_EQ(0, or_state_load());
  EXPECT_EQ(3, cbt->total_build_times);
}

}  // namespace
