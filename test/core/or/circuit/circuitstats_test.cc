// The circuit build-time model: when a fit starts, the Pareto fit and its
// caps, the starting timeout, the restart of learning from an unusable
// history, and the liveness array across consensus changes. The state
// file's lines are in circuitstats_state_test.cc.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core/or/circuitstats_test_util.h"

namespace {

using BuildTimeModel = build_time_fixture;

TEST_F(BuildTimeModel, FirstFitComesWithTheHundredthSample) {
  for (int i = 0; i < 99; ++i) {
    ASSERT_EQ(0, circuit_build_times_add_time(cbt, 1000));
    circuit_build_times_set_timeout(cbt);
  }
  EXPECT_EQ(0, cbt->timeout_computed);
  EXPECT_EQ(60000, cbt->timeout_ms);
  EXPECT_EQ(0u, cbt->Xm);

  ASSERT_EQ(0, circuit_build_times_add_time(cbt, 1000));
  circuit_build_times_set_timeout(cbt);
  EXPECT_EQ(1, cbt->timeout_computed);
  // Xm is the midpoint of the 10 ms bin that holds 1000.
  EXPECT_EQ(1005u, cbt->Xm);
  // Every sample lies below the bin midpoint: the quantile (1005 ms) is
  // beyond anything observed and is capped to the longest build.
  EXPECT_EQ(1000, cbt->timeout_ms);
  EXPECT_TRUE(logs.has("Capping it to 1000ms"));
  // The close time doesn't follow the timeout down: it is held at no less than the initial timeout
  // of 60000.
  EXPECT_EQ(60000, cbt->close_ms);
}

TEST_F(BuildTimeModel, ScaleIsTheWeightedMeanOfTheModes) {
  // The modes are the bin midpoints 1005 and 1505 with equal weight, so Xm = (100 * 1005 + 100 *
  // 1505) / 200 = 1255.
  add(1000, 100);
  add(1500, 100);
  EXPECT_EQ(1255u, circuit_build_times_get_xm(cbt));

  // Samples below Xm count as Xm: only the 1500 ms ones add spread.
  cbt->Xm = 1255;
  // alpha is the sample count over the sum of ln(sample / Xm). The 100 samples of 1000 add ln 1 =
  // 0 but stay in the count, giving 200 / (100 * 0.178), about 11.2.
  circuit_build_times_update_alpha(cbt);
  EXPECT_NEAR(200 / (100 * std::log(1500.0 / 1255)), cbt->alpha, 1e-9);
}

TEST_F(BuildTimeModel, TiedModesTakeTheFasterBin) {
  // With a single mode the tie has to be decided; with two, both bins would be averaged into the
  // result.
  networkstatus_set_param_for_testing("cbtnummodes", 1);
  struct row {
    const char *name;
    uint32_t first, second;
  };
  for (const row &r : {row{"faster added first", 500, 700},
                       row{"slower added first", 700, 500}}) {
    SCOPED_TRACE(r.name);
    circuit_build_times_reset(cbt);
    add(r.first, 10);
    add(r.second, 10);
    EXPECT_EQ(505u, circuit_build_times_get_xm(cbt));
  }
}

TEST_F(BuildTimeModel, NoUsableSampleGivesNoScale) {
  add(CBT_ABANDONED_TIME, 3);
  EXPECT_EQ(0u, circuit_build_times_get_xm(cbt));
  EXPECT_TRUE(logs.has("No valid circuit build time data out of 3 times"));
}

// One mode at 105 ms and a heavy tail at 10 s: the close quantile lies far
// beyond twice the longest build.
TEST_F(BuildTimeModel, CloseTimeCappedToTwiceTheLongestThenRaised) {
  networkstatus_set_param_for_testing("cbtnummodes", 1);
  struct row {
    const char *name;
    int32_t initial_timeout;
    double close_ms;
  };
  // The cap comes first, at 2 * 10000 = 20000, and the raise to the initial timeout second, so the
  // close time can end above its cap, as 60000 does.
  for (const row &r : {row{"cap stands", 10000, 20000},
                       row{"raised to the initial timeout", 60000, 60000}}) {
    SCOPED_TRACE(r.name);
    networkstatus_set_param_for_testing("cbtinitialtimeout",
                                        r.initial_timeout);
    circuit_build_times_reset(cbt);
    add(100, 60);
    add(10000, 40);
    circuit_build_times_set_timeout(cbt);
    EXPECT_EQ(105u, cbt->Xm);
    // The 60 samples of 100 lie below Xm and add nothing to the sum, but count in the 100, so
    // alpha is about 0.549. The timeout is the 80% quantile, Xm / (1 - 0.8)^(1 / alpha), about
    // 1973 ms.
    const double alpha = 100 / (40 * std::log(10000.0 / 105));
    EXPECT_NEAR(alpha, cbt->alpha, 1e-9);
    EXPECT_NEAR(105 / std::pow(0.2, 1 / alpha), cbt->timeout_ms, 1e-6);
    EXPECT_LT(cbt->timeout_ms, 10000);
    EXPECT_EQ(r.close_ms, cbt->close_ms);
    EXPECT_TRUE(logs.has("more than twice the maximum build time we have "
                         "ever observed. Capping it to 20000ms."));
  }
}

TEST_F(BuildTimeModel, LowCloseQuantileIsRaisedToTheTimeoutQuantile) {
  networkstatus_set_param_for_testing("cbtnummodes", 1);
  networkstatus_set_param_for_testing("cbtclosequantile", 50);
  // A tiny initial timeout keeps the final raise from hiding what the quantile gives.
  networkstatus_set_param_for_testing("cbtinitialtimeout", 10);
  add(100, 60);
  add(10000, 40);
  circuit_build_times_set_timeout(cbt);
  EXPECT_TRUE(logs.has(LOG_WARN, "Consensus parameter cbtclosequantile is "
                                 "too small, raising to 80"));
  EXPECT_EQ(cbt->timeout_ms, cbt->close_ms);
}

TEST_F(BuildTimeModel, TimeoutNeverBelowTheMinimum) {
  // The quantile is first capped to the longest build, 1000, and then raised to 2000: the minimum
  // is applied later and wins over the cap.
  networkstatus_set_param_for_testing("cbtmintimeout", 2000);
  add(1000, 100);
  circuit_build_times_set_timeout(cbt);
  EXPECT_EQ(2000, cbt->timeout_ms);
  EXPECT_EQ(60000, cbt->close_ms);
  EXPECT_TRUE(logs.has("Set buildtimeout to low value 1000.000000ms. "
                       "Setting to 2000ms"));
}

TEST_F(BuildTimeModel, StartingTimeout) {
  struct row {
    const char *name;
    int circuit_build_timeout;  // seconds
    int learn;
    int32_t min_timeout;
    double expect_ms;
    bool warned;
  };
  // The option is in seconds and the result in milliseconds, so 5 becomes 5000; 0 leaves the
  // choice to the initial timeout. A minimum of 10000 overrides 5000 only while learning is on;
  // with learning off the configured value stands and no warning is logged.
  const row rows[] = {
      {"learned: the initial timeout", 0, 1, 10, 60000, false},
      {"configured above the minimum", 5, 1, 10, 5000, false},
      {"configured below the minimum", 5, 1, 10000, 10000, true},
      {"below the minimum, learning off", 5, 0, 10000, 5000, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    logs.clear();
    options->CircuitBuildTimeout = r.circuit_build_timeout;
    options->LearnCircuitBuildTimeout = r.learn;
    networkstatus_set_param_for_testing("cbtmintimeout", r.min_timeout);
    EXPECT_EQ(r.expect_ms, circuit_build_times_get_initial_timeout());
    EXPECT_EQ(r.warned, logs.has(LOG_WARN, "Config CircuitBuildTimeout too "
                                           "low. Setting to 10s"));
  }
}

TEST_F(BuildTimeModel, InitialTimeoutRaisedToTheMinimum) {
  networkstatus_set_param_for_testing("cbtmintimeout", 5000);
  networkstatus_set_param_for_testing("cbtinitialtimeout", 1000);
  EXPECT_EQ(5000, circuit_build_times_initial_timeout());
  EXPECT_TRUE(logs.has("Consensus parameter cbtinitialtimeout is too small, "
                       "raising to 5000"));
}

TEST_F(BuildTimeModel, RefusedSamples) {
  struct row {
    const char *name;
    uint32_t ms;
    int result;
  };
  const row rows[] = {
      {"empty", 0, -1},
      {"above the signed range", uint32_t(INT32_MAX) + 1, -1},
      {"largest", uint32_t(INT32_MAX), 0},
      {"abandoned", CBT_ABANDONED_TIME, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const int before = cbt->total_build_times;
    EXPECT_EQ(r.result, circuit_build_times_add_time(cbt, r.ms));
    EXPECT_EQ(before + (r.result == 0), cbt->total_build_times);
  }
  EXPECT_TRUE(logs.has("Circuit build time is too large (0).This is "
                       "probably a bug."));
}

TEST_F(BuildTimeModel, RingKeepsTheLatestThousand) {
  add(3000, 1000);
  add(1000, 5);
  // 1005 samples went into 1000 slots: the total stops at 1000, the write position wraps to 1005 -
  // 1000 = 5, and the five newest replaced the five oldest.
  EXPECT_EQ(CBT_NCIRCUITS_TO_OBSERVE, cbt->total_build_times);
  EXPECT_EQ(5, cbt->next_slot);
  EXPECT_EQ(5, in_ring(1000));
}

TEST_F(BuildTimeModel, Rates) {
  // An empty ring gives a rate of 0 instead of a division by zero.
  EXPECT_EQ(0, circuit_build_times_timeout_rate(cbt));
  EXPECT_EQ(0, circuit_build_times_close_rate(cbt));
  cbt->timeout_ms = 2000;
  add(1000, 5);
  add(2000, 2);
  add(CBT_ABANDONED_TIME, 3);
  // A build exactly at the timeout counts as timed out: (2 + 3) / 10. The close rate counts just
  // the 3 abandoned samples: 3 / 10.
  EXPECT_DOUBLE_EQ(0.5, circuit_build_times_timeout_rate(cbt));
  EXPECT_DOUBLE_EQ(0.3, circuit_build_times_close_rate(cbt));
}

TEST_F(BuildTimeModel, ResetKeepsFitAndLiveness) {
  add(1000, 100);
  circuit_build_times_set_timeout(cbt);
  cbt->succeeded_count = 7;
  cbt->liveness.timeouts_after_firsthop[3] = 1;
  const double timeout = cbt->timeout_ms;
  // Reset drops the samples, their counters and the computed flag but leaves Xm, the timeout and
  // liveness, so a caller that needs a blank model must use circuit_build_times_init().
  circuit_build_times_reset(cbt);
  EXPECT_EQ(0, cbt->total_build_times);
  EXPECT_EQ(0, cbt->next_slot);
  EXPECT_EQ(0, cbt->timeout_computed);
  EXPECT_EQ(0u, cbt->succeeded_count);
  EXPECT_EQ(0u, cbt->build_times[0]);
  EXPECT_EQ(1005u, cbt->Xm);
  EXPECT_EQ(timeout, cbt->timeout_ms);
  EXPECT_EQ(1, cbt->liveness.timeouts_after_firsthop[3]);
}

// A history that cannot yield a model restarts learning; the reported
// wording says why. 999 + 1 fills the ring, so it is reset too.
TEST_F(BuildTimeModel, UnusableHistoryRestartsLearning) {
  struct row {
    const char *name;
    int abandoned, usable;
    const char *wording;  // null: kept
  };
  // With no usable sample learning restarts at once; with too few, only when the ring is full. 998
  // + 1 leaves a slot free, so that history is kept. Rows that are kept need to stay last: a fit
  // may change timeout_ms, which reset preserves, and the notice below expects it to start at
  // 60000.
  const row rows[] = {
      {"one abandoned", 1, 0, "no"},
      {"full ring, too few usable", 950, 50, "insufficient"},
      {"full ring, one usable", 999, 1, "insufficient"},
      {"ring not full", 998, 1, nullptr},
      {"full ring, enough usable", 900, 100, nullptr},
  };
  time_t t = now;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    update_approx_time(t += 301);  // past the notice's rate limit
    logs.clear();
    circuit_build_times_reset(cbt);
    add(CBT_ABANDONED_TIME, r.abandoned);
    add(1500, r.usable);
    // Nonzero liveness shows that a restart clears it, which a plain reset doesn't.
    cbt->liveness.timeouts_after_firsthop[0] = 1;
    cbt->liveness.firsthop_idx = 4;
    circuit_build_times_set_timeout(cbt);
    if (!r.wording) {
      EXPECT_EQ(r.abandoned + r.usable, cbt->total_build_times);
      EXPECT_FALSE(logs.has("restarting conservative learning"));
      continue;
    }
    EXPECT_EQ(0, cbt->total_build_times);
    EXPECT_EQ(0u, cbt->Xm);
    EXPECT_EQ(0, cbt->liveness.timeouts_after_firsthop[0]);
    EXPECT_EQ(0, cbt->liveness.firsthop_idx);
    const std::string expect =
        std::string("CBT history has ") + r.wording +
        " completed observations; restarting conservative learning. "
        "samples=" + std::to_string(r.abandoned + r.usable) +
        " abandoned=" + std::to_string(r.abandoned) +
        " usable=" + std::to_string(r.usable) +
        " soft_ms=60000->60000 close_ms=60000->60000";
    EXPECT_TRUE(logs.has(LOG_NOTICE, expect));
  }
}

TEST_F(BuildTimeModel, RestartNeverLowersTheTimeoutBelowItsStart) {
  struct row {
    const char *name;
    double timeout_ms, close_ms;
    double expect_timeout, expect_close;
  };
  // Each time is raised to at least the 60000 ms start, the close time is also held at or above
  // the timeout, and both stop at CBT_BUILD_TIME_MAX. So 90000 and 70000 become 90000 and 90000,
  // while NAN and -1 fall back to 60000.
  const row rows[] = {
      {"short timeouts raised", 5000, 8000, 60000, 60000},
      {"long timeouts kept", 90000, 120000, 90000, 120000},
      {"close below timeout raised", 90000, 70000, 90000, 90000},
      {"broken values replaced", NAN, -1, 60000, 60000},
      {"huge values capped", 1e12, 1e12, CBT_BUILD_TIME_MAX,
       CBT_BUILD_TIME_MAX},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    circuit_build_times_reset(cbt);
    add(CBT_ABANDONED_TIME, 1);
    cbt->timeout_ms = r.timeout_ms;
    cbt->close_ms = r.close_ms;
    EXPECT_EQ(1, circuit_build_times_recover_unusable(cbt, nullptr));
    EXPECT_EQ(r.expect_timeout, cbt->timeout_ms);
    EXPECT_EQ(r.expect_close, cbt->close_ms);
  }
}

TEST_F(BuildTimeModel, RestartNoticeAtMostEveryFiveMinutes) {
  for (time_t t : {now, now + 100, now + 299}) {
    update_approx_time(t);
    // Each restart empties the history, so a new unusable sample is needed every time. All three
    // restarts happen; only the notice is limited.
    add(CBT_ABANDONED_TIME, 1);
    EXPECT_EQ(1, circuit_build_times_recover_unusable(cbt, nullptr));
  }
  EXPECT_EQ(1, logs.count("restarting conservative learning"));
  // The limit runs from the last notice logged, not from the one suppressed at 299 seconds, and
  // ends at exactly 300.
  update_approx_time(now + 300);
  add(CBT_ABANDONED_TIME, 1);
  EXPECT_EQ(1, circuit_build_times_recover_unusable(cbt, nullptr));
  EXPECT_EQ(2, logs.count("restarting conservative learning"));
}

TEST_F(BuildTimeModel, DisabledModelLearnsNothing) {
  options->LearnCircuitBuildTimeout = 0;
  add(CBT_ABANDONED_TIME, 1);
  add(1000, 100);
  circuit_build_times_set_timeout(cbt);
  EXPECT_EQ(0, cbt->timeout_computed);
  EXPECT_EQ(0, circuit_build_times_recover_unusable(cbt, nullptr));
  EXPECT_EQ(101, cbt->total_build_times);
  // There is enough data for a fit, so the option alone explains why none was made.
  EXPECT_TRUE(circuit_build_times_enough_to_compute(cbt));
  EXPECT_TRUE(logs.has(LOG_DEBUG, "circuit_build_times_min_circs() called, "
                                  "cbtmincircs is 100"));
}

TEST_F(BuildTimeModel, WhatSwitchesLearningOff) {
  struct row {
    const char *name;
    void (*set)(or_options_t *);
    bool disabled, disabled_ignoring_consensus;
  };
  // The second check ignores the consensus, so only the cbtdisabled row gives different answers.
  // Lambdas without captures convert to the plain function pointer in row.
  const row rows[] = {
      {"nothing", [](or_options_t *) {}, false, false},
      {"option", [](or_options_t *o) { o->LearnCircuitBuildTimeout = 0; },
       true, true},
      {"authority", [](or_options_t *o) { o->AuthoritativeDirectory = 1; }, true,
       true},
      {"consensus",
       [](or_options_t *) {
         networkstatus_set_param_for_testing("cbtdisabled", 1);
       },
       true, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    or_options_t *o = options_new();
    options_init(o);
    r.set(o);
    EXPECT_EQ(r.disabled, circuit_build_times_disabled(o));
    EXPECT_EQ(r.disabled_ignoring_consensus,
              circuit_build_times_disabled_(o, 1));
    or_options_free(o);
    // cbtdisabled is held outside o, so freeing o doesn't undo it.
    networkstatus_clear_params_for_testing();
  }
}

TEST_F(BuildTimeModel, FailedStateWriteSwitchesLearningOff) {
  ASSERT_EQ(0, or_state_load());
  std::filesystem::remove(dir.sub("state"));
  // A directory at the state path makes the write fail, since a file can't take its place. The
  // file has to be removed first to free the name.
  std::filesystem::create_directory(dir.sub("state"));
  or_state_mark_dirty(get_or_state(), 0);
  ASSERT_EQ(-1, or_state_save(approx_time()));
  EXPECT_TRUE(circuit_build_times_disabled(options));
  std::filesystem::remove(dir.sub("state"));
  // Marked due again so that the second save really writes; the successful write is what turns
  // learning back on.
  or_state_mark_dirty(get_or_state(), 0);
  ASSERT_EQ(0, or_state_save(approx_time()));
  EXPECT_FALSE(circuit_build_times_disabled(options));
}

TEST_F(BuildTimeModel, EveryTenthSampleMarksTheStateDirty) {
  ASSERT_EQ(0, or_state_load());
  or_state_t *state = get_or_state();
  const time_t never = state->next_write;
  // Nine samples leave the write unscheduled; the tenth sets the due time to 0, which means at
  // once.
  add(1000, 9);
  EXPECT_EQ(never, state->next_write);
  add(1000, 1);
  EXPECT_EQ(0, state->next_write);

  options->AvoidDiskWrites = 1;
  // The tenth sample left 0 here, so the old value is restored to make a new mark visible. Ten
  // more samples bring the total to 20, which would otherwise schedule a write.
  state->next_write = never;
  add(1000, 10);
  EXPECT_EQ(never, state->next_write);
}

TEST_F(BuildTimeModel, LivenessArrayFollowsTheConsensus) {
  // The reference is to the liveness struct, not to its array. A parameter change can replace or
  // drop the array, so read the pointer through l each time.
  auto &l = cbt->liveness;
  ASSERT_EQ(20, l.num_recent_circs);
  for (int i = 0; i < 20; ++i)
    l.timeouts_after_firsthop[i] = int8_t(i % 2);
  l.firsthop_idx = 15;

  networkstatus_set_param_for_testing("cbtrecentcount", 10);
  circuit_build_times_new_consensus_params(cbt, nullptr);
  EXPECT_EQ(10, l.num_recent_circs);
  // Index 15 lies outside the shrunk array and moves to its last slot, 9.
  EXPECT_EQ(9, l.firsthop_idx);
  EXPECT_EQ(1, l.timeouts_after_firsthop[9]);
  EXPECT_TRUE(logs.has("must track to detect network failures from 20 to "
                       "10."));

  networkstatus_set_param_for_testing("cbtrecentcount", 30);
  circuit_build_times_new_consensus_params(cbt, nullptr);
  EXPECT_EQ(30, l.num_recent_circs);
  EXPECT_EQ(9, l.firsthop_idx);
  EXPECT_EQ(1, l.timeouts_after_firsthop[9]);
  EXPECT_EQ(0, l.timeouts_after_firsthop[29]);

  // Switched off, then back on by a later consensus.
  networkstatus_set_param_for_testing("cbtdisabled", 1);
  circuit_build_times_new_consensus_params(cbt, nullptr);
  // Count and pointer are cleared together, so a count of 0 means there is no array to index.
  EXPECT_EQ(0, l.num_recent_circs);
  EXPECT_EQ(nullptr, l.timeouts_after_firsthop);
  // cbtrecentcount is still 30, so the array returns at that size, not at the 20 it began with.
  networkstatus_set_param_for_testing("cbtdisabled", 0);
  circuit_build_times_new_consensus_params(cbt, nullptr);
  EXPECT_EQ(30, l.num_recent_circs);
  EXPECT_TRUE(logs.has("re-enabling circuit-based network failure "
                       "detection."));
}

TEST_F(BuildTimeModel, InitialisedModelStartsFromTheStartingTimeout) {
  options->CircuitBuildTimeout = 30;
  add(1000, 50);
  cbt->Xm = 7;
  // Unlike a reset, init also clears Xm and sets both times from the configured 30 seconds.
  circuit_build_times_init(cbt);
  EXPECT_EQ(0, cbt->total_build_times);
  EXPECT_EQ(0u, cbt->Xm);
  EXPECT_EQ(30000, cbt->timeout_ms);
  EXPECT_EQ(30000, cbt->close_ms);
  EXPECT_EQ(30000, get_circuit_build_timeout_ms());
  EXPECT_EQ(30000, get_circuit_build_close_time_ms());

  options->LearnCircuitBuildTimeout = 0;
  circuit_build_times_init(cbt);
  // With learning off, init leaves no liveness slots to record into.
  EXPECT_EQ(0, cbt->liveness.num_recent_circs);
}

}  // namespace
