// Measuring real circuits: samples of three-hop builds, timeouts before
// and after the first hop, the network-change reset, liveness, circuits
// that predate a reset, and the expiry diagnostics.
#include <gtest/gtest.h>

#include <numeric>

#include "core/or/circuitstats_test_util.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/vek_gettimeofday.h"

namespace {

// Builds circuits in chosen stages and with chosen ages, then feeds them to the build time
// functions. The diagnostics are shared beyond a single fixture, so SetUp clears them. Circuits
// are made directly and freed in TearDown before the base fixture is taken down.
class BuildTimeMeasure : public build_time_fixture {
 protected:
  void SetUp() override {
    build_time_fixture::SetUp();
    *circuit_build_times_diagnostics() = cbt_expiry_diagnostics_t{};
    // Makes the network count as live at the start, so that builds are recorded unless a test
    // moves this time back.
    cbt->liveness.last_live_at = now;
  }
  void TearDown() override {
    circuit_free_all();
    build_time_fixture::TearDown();
  }

  // A general circuit planned for HOPS hops, OPEN of them open, whose
  // build began AGE_MS ago.
  origin_circuit_t *building(int open, int64_t age_ms, int hops = 3) {
    origin_circuit_t *circ = origin_circuit_new();
    circ->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
    circ->build_state = static_cast<cpath_build_state_t *>(
        vek_calloc(1, sizeof(cpath_build_state_t)));
    circ->build_state->desired_path_len = hops;
    for (int i = 0; i < hops; ++i) {
      uint8_t digest[DIGEST_LEN];
      // Each hop gets its own identity, bytes of 1, 2, 3 and so on, so no relay appears twice on
      // the path.
      memset(digest, i + 1, sizeof(digest));
      extend_info_t *ei = extend_info_new("hop", digest, nullptr, nullptr,
                                          nullptr, 0, nullptr);
      cpath_append_hop(&circ->cpath, ei);
      extend_info_free(ei);
    }
    open_hops(circ, open);
    began_ago(circ, age_ms);
    return circ;
  }
  // Only the state is set, without any keys. N must not exceed the length of the path: the path is
  // a ring, and the walk would start over at the first hop.
  static void open_hops(origin_circuit_t *circ, int n) {
    crypt_path_t *hop = circ->cpath;
    for (int i = 0; i < n; ++i, hop = hop->next)
      hop->state = CPATH_STATE_OPEN;
  }
  static void began_ago(origin_circuit_t *circ, int64_t ms) {
    struct timeval tv;
    vek_gettimeofday(&tv);
    // The sum is done in microseconds so that the subtraction borrows across seconds. At 100.2 s,
    // an age of 1500 ms gives 98700000, stored as 98 s and 700000 us. The start is taken from the
    // real clock, not from now, so time spent in the test adds to the age. A negative age places
    // the start in the future.
    int64_t usec = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec - ms * 1000;
    circ->base_.build_began_at.tv_sec = time_t(usec / 1000000);
    circ->base_.build_began_at.tv_usec = suseconds_t(usec % 1000000);
  }
  int recent_timeouts() const {
    const network_liveness_t &l = cbt->liveness;
    // Each recent outcome is 1 for a timeout after the first hop and 0 otherwise, so the sum is
    // the number of such timeouts.
    return std::accumulate(l.timeouts_after_firsthop.get(),
                           l.timeouts_after_firsthop.get() + l.num_recent_circs,
                           0);
  }
  cbt_expiry_diagnostics_t &diag() { return *circuit_build_times_diagnostics(); }
};

TEST_F(BuildTimeMeasure, EighteenRecentTimeoutsResetAndDoubleTheTimeout) {
  // The size is asserted first, because the threshold of 18 tested below belongs to a window of 20
  // outcomes.
  ASSERT_EQ(20, cbt->liveness.num_recent_circs);
  add(1000, 5);
  for (int i = 0; i < 17; ++i)
    circuit_build_times_count_timeout(cbt, 1);
  EXPECT_EQ(5, cbt->total_build_times);
  EXPECT_EQ(17, recent_timeouts());

  // The 18th timeout drops the five build times, clears the recent outcomes and doubles both
  // limits from 60000 to 120000 ms. The 17 before it had left the samples alone.
  circuit_build_times_count_timeout(cbt, 1);
  EXPECT_EQ(0, cbt->total_build_times);
  EXPECT_EQ(0, recent_timeouts());
  EXPECT_EQ(0, cbt->liveness.firsthop_idx);
  EXPECT_EQ(120000, cbt->timeout_ms);
  EXPECT_EQ(120000, cbt->close_ms);
  EXPECT_TRUE(logs.has("Resetting timeout to 120000ms after 18 timeouts and "
                       "5 buildtimes."));
}

TEST_F(BuildTimeMeasure, TimeoutsWithoutTheFirstHopAreNotRecentOutcomes) {
  // Thirty is well past the 18 that cause a reset, yet nothing is reset: timeouts without a first
  // hop raise timeout_count only.
  for (int i = 0; i < 30; ++i)
    circuit_build_times_count_timeout(cbt, 0);
  EXPECT_EQ(30u, cbt->timeout_count);
  EXPECT_EQ(0, recent_timeouts());
  EXPECT_EQ(60000, cbt->timeout_ms);
}

TEST_F(BuildTimeMeasure, PreFirstHopTimeoutCountsOnlyWhenTheHopOpensLate) {
  struct row_t {
    const char *name;
    int64_t age_ms;  // when the first hop finally opens
    int recent;
  };
  const row_t rows[] = {
      {"first hop opens in time", 30000, 0},
      {"first hop opens after the timeout", 61000, 1},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Starts each row with fresh counts and the starting timeout of 60000 ms, between the two ages
    // of 30000 and 61000.
    circuit_build_times_init(cbt);
    origin_circuit_t *circ = building(0, row.age_ms);
    circuit_build_times_count_circ_timeout(circ);
    EXPECT_TRUE(circ->build_measurement_flags & CBT_FLAG_TIMEOUT_PENDING);
    EXPECT_TRUE(circ->build_measurement_flags & CBT_FLAG_WATCH_FIRSTHOP);
    EXPECT_EQ(1u, cbt->timeout_count);

    // While the first hop is closed it cannot be told whether the network or the path was slow, so
    // the timeout stays pending and is not added to the recent outcomes.
    circuit_build_times_qualify_timeout(circ, now);  // hop still closed
    EXPECT_EQ(0, recent_timeouts());

    open_hops(circ, 1);
    circuit_build_times_handle_completed_hop(circ);
    EXPECT_EQ(row.recent, recent_timeouts());
    EXPECT_EQ(1u, diag().late_firsthop);
    EXPECT_FALSE(circ->build_measurement_flags & CBT_FLAG_WATCH_FIRSTHOP);
    // Initializing the model at the top of the loop does not cover the diagnostics, so they are
    // cleared separately.
    diag() = cbt_expiry_diagnostics_t{};
  }
}

TEST_F(BuildTimeMeasure, ThreeHopBuildTimesAndClockJumps) {
  struct row_t {
    const char *name;
    int64_t age_ms;
    bool sampled;
  };
  // The close time starts at 60000 ms, so the last row's 121001 ms lies beyond twice that value.
  // An age of -5 ms stands for a clock that was set back during the build.
  const row_t rows[] = {
      {"plausible", 1500, true},
      {"negative", -5, false},
      {"beyond twice the close time", 2 * 60000 + 1001, false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    circuit_build_times_init(cbt);
    logs.clear();
    origin_circuit_t *circ = building(3, row.age_ms);
    circuit_build_times_handle_completed_hop(circ);
    EXPECT_EQ(row.sampled ? 1 : 0, cbt->total_build_times);
    EXPECT_EQ(row.sampled, logs.has("Strange value") == false);
    // The flag is set for rejected builds too. It makes the second call below do nothing, so a
    // strange value does not get another chance to become a sample.
    EXPECT_TRUE(circ->build_measurement_flags & CBT_FLAG_SAMPLE_DONE);
    EXPECT_EQ(row.sampled ? 1u : 0u, cbt->succeeded_count);
    // Sampled once only.
    circuit_build_times_handle_completed_hop(circ);
    EXPECT_EQ(row.sampled ? 1 : 0, cbt->total_build_times);
  }
}

TEST_F(BuildTimeMeasure, ShortPlansAndPartialBuildsAreNoSamples) {
  origin_circuit_t *two_hops = building(2, 1000, 2);
  origin_circuit_t *halfway = building(2, 1000);
  circuit_build_times_handle_completed_hop(two_hops);
  circuit_build_times_handle_completed_hop(halfway);
  EXPECT_EQ(0, cbt->total_build_times);
  // A two-hop plan can never give a sample, while a three-hop plan with two open hops still can.
  // Neither has added one so far.
  EXPECT_FALSE(circuit_build_times_circ_can_record(two_hops));
  EXPECT_TRUE(circuit_build_times_circ_can_record(halfway));
}

TEST_F(BuildTimeMeasure, NonLiveNetworkStopsRecording) {
  // Nothing was received since before the circuit was launched.
  cbt->liveness.last_live_at = now - 200;
  // The last activity was 200 s ago and the circuit began 100 s ago, so nothing was received
  // during its lifetime. The call returns 0 and counts a non-live timeout in place of a sample.
  EXPECT_EQ(0, circuit_build_times_count_close(cbt, 0, now - 100));
  EXPECT_EQ(1, cbt->liveness.nonlive_timeout_count);
  EXPECT_TRUE(logs.has("has not observed any network activity for the past "
                       "200 seconds"));
  EXPECT_EQ(0, circuit_build_times_count_close(cbt, 1, now - 100));
  EXPECT_TRUE(logs.has("Got non-live timeout. Current count is: 2"));
  EXPECT_TRUE(logs.has("completed a hop while the network was not live"));
  EXPECT_EQ(0, cbt->total_build_times);

  // A completed build counts as a success but is not a sample.
  circuit_build_times_handle_completed_hop(building(3, 1500));
  EXPECT_EQ(0, cbt->total_build_times);
  EXPECT_EQ(1u, cbt->succeeded_count);

  // Activity ends the outage: the message reports its length and the two attempts counted above,
  // and the time of last activity moves to now.
  circuit_build_times_network_is_live(cbt);
  EXPECT_TRUE(logs.has("Network was down for 200 seconds during 2 circuit "
                       "attempts."));
  EXPECT_EQ(now, cbt->liveness.last_live_at);
  EXPECT_TRUE(circuit_build_times_network_check_live(cbt));

  // A live network records abandoned circuits.
  EXPECT_EQ(1, circuit_build_times_count_close(cbt, 1, now));
  EXPECT_EQ(1, cbt->total_build_times);
  EXPECT_EQ(1u, diag().abandoned);
}

TEST_F(BuildTimeMeasure, ActivityWithoutNonLiveTimeoutsOnlyStampsTheTime) {
  // The network has been silent for 500 s, but no circuit timed out meanwhile, so there is no
  // outage to report.
  cbt->liveness.last_live_at = now - 500;
  circuit_build_times_network_is_live(cbt);
  EXPECT_EQ(now, cbt->liveness.last_live_at);
  EXPECT_FALSE(logs.has("now sees network activity"));
}

TEST_F(BuildTimeMeasure, SwitchedOffModelOnlyResetsTheTimeouts) {
  options->LearnCircuitBuildTimeout = 0;
  // The odd value 1234 shows that each call really writes 60000. It is planted again before the
  // second call, which would otherwise find the right value already there.
  cbt->timeout_ms = cbt->close_ms = 1234;
  circuit_build_times_count_timeout(cbt, 1);
  EXPECT_EQ(60000, cbt->timeout_ms);
  cbt->timeout_ms = 1234;
  EXPECT_EQ(0, circuit_build_times_count_close(cbt, 1, now));
  EXPECT_EQ(60000, cbt->timeout_ms);
  EXPECT_EQ(0u, cbt->timeout_count + cbt->closed_count);
}

TEST_F(BuildTimeMeasure, CircuitsBuildingAtARecoveryCountOnceAsExcluded) {
  origin_circuit_t *circ = building(1, 1000);
  // The model holds nothing but abandoned builds, so the recovery applies and returns 1. It also
  // flags circuits that are still building, because their times began before the reset.
  add(CBT_ABANDONED_TIME, 3);
  ASSERT_EQ(1, circuit_build_times_recover_unusable(cbt, nullptr));
  EXPECT_TRUE(circ->build_measurement_flags & CBT_FLAG_PREDATES_RESET);
  EXPECT_FALSE(circuit_build_times_circ_can_record(circ));

  // Expiry, timeout and completion all reach the same flagged circuit. Together they raise
  // excluded once and leave samples and timeouts at zero.
  circuit_build_times_note_expiry(circ);
  circuit_build_times_count_circ_timeout(circ);
  open_hops(circ, 3);
  circuit_build_times_handle_completed_hop(circ);
  EXPECT_EQ(1u, diag().excluded);
  EXPECT_EQ(0, cbt->total_build_times);
  EXPECT_EQ(0u, cbt->timeout_count);
}

TEST_F(BuildTimeMeasure, ConnectionFailuresCountedByReasonBeforeTheFirstHop) {
  struct row_t {
    const char *name;
    int reason;
    uint8_t first_hop_state;
    uint64_t counted;
  };
  const row_t rows[] = {
      {"connect failed", END_CIRC_REASON_CONNECTFAILED, CPATH_STATE_CLOSED, 1},
      {"channel closed", END_CIRC_REASON_CHANNEL_CLOSED, CPATH_STATE_CLOSED, 1},
      {"timeout", END_CIRC_REASON_TIMEOUT, CPATH_STATE_CLOSED, 1},
      {"finished", END_CIRC_REASON_FINISHED, CPATH_STATE_CLOSED, 0},
      {"first hop answered", END_CIRC_REASON_TIMEOUT,
       CPATH_STATE_AWAITING_KEYS, 0},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    diag() = cbt_expiry_diagnostics_t{};
    origin_circuit_t *circ = building(0, 1000);
    // CLOSED means that the first hop has not been started. With AWAITING_KEYS the connection
    // already worked, so a timeout then is not a connection failure.
    circ->cpath->state = row.first_hop_state;
    circuit_build_times_note_connection_failure(circ, row.reason);
    // The repeated call must not raise the count, since one circuit can report its failure more
    // than once.
    circuit_build_times_note_connection_failure(circ, row.reason);
    EXPECT_EQ(row.counted, diag().connection_failed);
  }
}

TEST_F(BuildTimeMeasure, ExpiryNotesByStage) {
  circuit_build_times_note_expiry(building(0, 1000));
  circuit_build_times_note_expiry(building(2, 1000));
  origin_circuit_t *done = building(3, 1000);
  // With all three hops open the circuit goes to post_prefix; the others are counted under their
  // number of open hops. The second note for the same circuit adds nothing, which is why
  // other_channel ends at 3 and not 4.
  circuit_build_times_note_expiry(done);
  circuit_build_times_note_expiry(done);
  EXPECT_EQ(1u, diag().prefix_hops[0]);
  EXPECT_EQ(0u, diag().prefix_hops[1]);
  EXPECT_EQ(1u, diag().prefix_hops[2]);
  EXPECT_EQ(1u, diag().post_prefix);
  EXPECT_EQ(3u, diag().other_channel);
}

TEST_F(BuildTimeMeasure, SummaryAtMostEveryFiveMinutesAndOnlyWhenMoved) {
  // A change in completed alone does not bring out a summary, but the value is printed once
  // something else has moved.
  diag().completed = 4;
  circuit_build_times_report_diagnostics(now);
  EXPECT_FALSE(logs.has("Circuit build expiry summary"));

  circuit_build_times_note_channel_timeout(1);
  // This logs at the same time as the silent call above, so a call that prints nothing does not
  // start the five-minute wait.
  circuit_build_times_report_diagnostics(now);
  EXPECT_TRUE(logs.has("Circuit build expiry summary: prefix_hops_0=0 "
                       "prefix_hops_1=0 prefix_hops_2=0 post_prefix=0 "
                       "open_channel=0 other_channel=0 late_firsthop=0 "
                       "completed=4 abandoned=0 excluded=0 adaptive=1 "
                       "connection_failed=0 channels_retired=1 "
                       "firsthop_preserved=0"));
  logs.clear();
  circuit_build_times_note_channel_timeout(0);
  // The wait is counted from the last printed summary: 299 s is still too early, 300 s is enough.
  // The change noted in between is kept until then.
  circuit_build_times_report_diagnostics(now + 299);
  EXPECT_FALSE(logs.has("Circuit build expiry summary"));
  circuit_build_times_report_diagnostics(now + 300);
  EXPECT_TRUE(logs.has("firsthop_preserved=1"));
}

TEST_F(BuildTimeMeasure, SlowBuildBecomesMeasurementOnlyOnceACircuitOpened) {
  // This state is shared beyond the test, so it is switched back at the end.
  circuit_cache_opened_circuit_state(1);

  origin_circuit_t *slow = building(2, 61000);
  circuit_build_times_handle_completed_hop(slow);
  // At 61000 ms the build is past the 60000 ms timeout with one hop still to go. It is counted as
  // a timeout, and the circuit is kept only to measure how long the build takes.
  EXPECT_EQ(CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT, slow->base_.purpose);
  EXPECT_EQ(1u, cbt->timeout_count);
  circuit_cache_opened_circuit_state(0);
}

// A hop that completes late gives up on a circuit only once it is past
// the allowance expiry grants it: rendezvous, service introduction and
// longer plans wait longer than a general three-hop circuit.
TEST_F(BuildTimeMeasure, LateHopGivesUpNoSoonerThanExpiryWould) {
  struct row {
    const char *name;
    uint8_t purpose;
    int hops;
    int64_t age_ms;
    bool measurement_only;
  };
  // The model's timeout is the starting 60 s here: four-hop plans and
  // rendezvous circuits get 60 s x 10/6 + 1 s, service introduction
  // circuits 60 s x 9/6 + 1 s.
  const row rows[] = {
      {"general past the timeout", CIRCUIT_PURPOSE_C_GENERAL, 3, 61000, true},
      {"four-hop plan within its allowance", CIRCUIT_PURPOSE_C_GENERAL, 4,
       61000, false},
      {"four-hop plan past its allowance", CIRCUIT_PURPOSE_C_GENERAL, 4,
       102000, true},
      {"rendezvous within its allowance", CIRCUIT_PURPOSE_S_CONNECT_REND_POINT,
       4, 61000, false},
      {"rendezvous past its allowance", CIRCUIT_PURPOSE_S_CONNECT_REND_POINT,
       4, 102000, true},
      {"service introduction within its allowance",
       CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, 3, 61000, false},
      {"service introduction past its allowance",
       CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, 3, 92000, true},
  };
  circuit_cache_opened_circuit_state(1);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The longer allowances come to 101000 and 91000 ms. An age of 61000 is past the plain timeout
    // but within both, while 102000 and 92000 are each one second too late. The third or fourth
    // hop is still closed, so no row is a completed build.
    origin_circuit_t *circ = building(2, r.age_ms, r.hops);
    circ->base_.purpose = r.purpose;
    circuit_build_times_handle_completed_hop(circ);
    EXPECT_EQ(r.measurement_only,
              circ->base_.purpose == CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT);
  }
  circuit_cache_opened_circuit_state(0);
}

}  // namespace
