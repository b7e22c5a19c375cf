// Congestion control on a monotonic clock the test moves: the consensus
// parameters and watermarks, new states, the RTT and BDP estimates, Vegas
// in slow start and steady state, and the package window that follows the
// congestion window on a hop.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto/circuit_params.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/flow/congestion_control_st.h"
#include "core/or/flow/congestion_control_vegas.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/flow/sendme.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/malloc/malloc.h"
#include "lib/time/compat_time.h"
#include "support/log_capture.h"
#include "support/mono_test_clock.h"

namespace {

using params_t = std::vector<std::pair<const char *, int32_t>>;

// Every test starts with the test clock installed and the parameters at their defaults. Time moves
// only through advance_usec, so an RTT sample is exactly what a test arranges.
class CongestionControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mono_test_clock::install();
    use_params({});
  }
  // The watermarks and other values derived from the parameters live in globals, so they are
  // computed again once the parameters are cleared. Otherwise the values of the last row could
  // reach a later test.
  void TearDown() override {
    networkstatus_clear_params_for_testing();
    congestion_control_new_consensus_params(nullptr);
    mono_test_clock::remove();
  }

  // Installs PARAMS as the consensus parameters, the rest at defaults.
  static void use_params(const params_t &params) {
    // A row gives just the parameters it changes. Without this call those of the row before would
    // still be set.
    networkstatus_clear_params_for_testing();
    for (const auto &[name, value] : params)
      networkstatus_set_param_for_testing(name, value);
    // Must come after the loop, because this call turns the parameters into the globals and into
    // the defaults that a new state takes.
    congestion_control_new_consensus_params(nullptr);
  }

  // The increment is handed over as a circuit parameter, apart from the consensus value in
  // cc_sendme_inc, so the two can differ. The caller frees the result with congestion_control_free
  // or puts it in a slot of cc_circuits, whose destructor does so.
  static congestion_control_t *new_state(cc_path_t path = CC_PATH_EXIT,
                                         uint8_t sendme_inc = 31) {
    circuit_params_t params{};
    params.cc_enabled = true;
    params.sendme_inc_cells = sendme_inc;
    return congestion_control_new(&params, path);
  }

  static void advance_usec(int64_t usec) {
    // The clock counts nanoseconds: an RTT of 50000 usec moves it by 50000000.
    mono_test_clock::now_ns() += usec * 1000;
  }

  // The state a row starts from.
  struct start_t {
    bool slow_start;
    uint64_t cwnd, ewma, min;
    // RTT rows give four values and leave this at 0; the Vegas rows give it as the fifth.
    uint64_t inflight = 0;
  };
  static congestion_control_t *start_state(congestion_control_t **slot,
                                           const start_t &s) {
    // The state also goes into the caller's slot, so the circuit that holds the slot frees it.
    // Fields not set below keep what new_state gave them, among them cwnd_min 124 and an update
    // countdown of 1.
    congestion_control_t *cc = *slot = new_state();
    cc->in_slow_start = s.slow_start;
    cc->cwnd = s.cwnd;
    cc->ewma_rtt_usec = s.ewma;
    cc->min_rtt_usec = s.min;
    cc->inflight = s.inflight;
    return cc;
  }
  // The acknowledged cell of CC's next SENDME left RTT microseconds ago.
  static void sent_ago(congestion_control_t *cc, uint64_t rtt) {
    // The timestamp is queued first and the clock moved afterwards, so the next update measures
    // exactly RTT. With an RTT of 0 the clock does not move, which is how rows produce a stall.
    cc->sendme_pending_timestamps.push_back(monotime_absolute_usec());
    advance_usec(int64_t(rtt));
  }
};

// An origin circuit with one hop and a relay circuit, for the queue and
// block flag the estimates read.
struct cc_circuits {
  // These are plain zeroed members. What the constructor does not set stays null or 0: no queued
  // cells, no blocked channel, and no congestion control state until a test fills a ccontrol slot.
  origin_circuit_t origin{};
  crypt_path_t hop{};
  or_circuit_t relay{};

  cc_circuits() {
    // The code under test gets a bare circuit_t, and the magic and purpose mark it as an origin or
    // a relay circuit.
    origin.base_.magic = ORIGIN_CIRCUIT_MAGIC;
    origin.base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
    origin.cpath = &hop;
    // The path is a ring, so a single hop must point to itself. Otherwise a walk from cpath would
    // run into null instead of ending where it began.
    hop.next = hop.prev = &hop;
    relay.base_.magic = OR_CIRCUIT_MAGIC;
    relay.base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
  }
  ~cc_circuits() {
    // A test fills at most one of these slots, so the others are still null here.
    congestion_control_free(origin.base_.ccontrol);
    congestion_control_free(hop.ccontrol);
    congestion_control_free(relay.base_.ccontrol);
  }
  circuit_t *client() { return &origin.base_; }
  circuit_t *relay_circ() { return &relay.base_; }
};

TEST_F(CongestionControlTest, ConsensusParametersAndWatermarksApplyAtOnce) {
  struct row_t {
    const char *name;
    params_t params;
    int32_t cellq_high, cellq_low, orconn_high, orconn_low;
    uint8_t sendme_inc;
    // Null where no message is expected; the log is then not checked.
    const char *log;
  };
  // In the clamping row 5000 falls to 1000 and 0 rises to 1, while 100 and 508 both rise to 509,
  // so the two connection watermarks end up equal.
  const row_t rows[] = {
      {"defaults", {}, 256, 10, 32768, 16384, 31, nullptr},
      {"watermarks from the consensus",
       {{"cellq_high", 50},
        {"cellq_low", 5},
        {"orconn_high", 65536},
        {"orconn_low", 1024}},
       50, 5, 65536, 1024, 31, nullptr},
      {"watermarks clamped to their bounds",
       {{"cellq_high", 5000},
        {"cellq_low", 0},
        {"orconn_high", 100},
        {"orconn_low", 508}},
       1000, 1, 509, 509, 31, nullptr},
      {"another SENDME increment", {{"cc_sendme_inc", 40}}, 256, 10, 32768,
       16384, 40, nullptr},
      {"an unsupported algorithm falls back to Vegas", {{"cc_alg", 3}}, 256, 10,
       32768, 16384, 31, "Unsupported congestion control algorithm 3"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // The capture has to exist before use_params, since the unsupported algorithm is reported
    // while the parameters are loaded.
    log_capture logs;
    use_params(row.params);
    EXPECT_EQ(row.cellq_high, cell_queue_highwatermark);
    EXPECT_EQ(row.cellq_low, cell_queue_lowwatermark);
    EXPECT_EQ(row.orconn_high, or_conn_highwater);
    EXPECT_EQ(row.orconn_low, or_conn_lowwater);
    EXPECT_EQ(row.sendme_inc, cc_sendme_inc);
    if (row.log) {
      EXPECT_TRUE(logs.has(row.log)) << logs.dump();
    }
    // This holds for the fallback row too: an unsupported number changes the algorithm but does
    // not turn congestion control off.
    EXPECT_TRUE(congestion_control_enabled());
    congestion_control_t *cc = new_state();
    EXPECT_EQ(CC_ALG_VEGAS, cc->cc_alg);
    congestion_control_free(cc);
  }
}

TEST_F(CongestionControlTest, NewStateTakesTheIncrementAndItsPathsThresholds) {
  struct row_t {
    const char *name;
    cc_path_t path;
    params_t params;
    uint64_t cwnd;
    uint16_t cwnd_min, cwnd_inc;
    vegas_params_t vegas;  // gamma, alpha, beta, delta, cap, max
  };
  // The default thresholds are multiples of 31: on the exit path gamma and alpha are 6 x 31 = 186,
  // beta is 8 x 31 = 248 and delta 10 x 31 = 310. The last row replaces gamma and the slow start
  // maximum, and the other exit thresholds keep their defaults.
  const row_t rows[] = {
      {"exit", CC_PATH_EXIT, {}, 124, 124, 1, {186, 186, 248, 310, 600, 5000}},
      {"single onion takes the exit set", CC_PATH_ONION_SOS, {}, 124, 124, 1,
       {186, 186, 248, 310, 600, 5000}},
      {"onion", CC_PATH_ONION, {}, 124, 124, 1,
       {248, 186, 372, 434, 475, 5000}},
      {"onion with vanguards", CC_PATH_ONION_VG, {}, 124, 124, 1,
       {248, 186, 372, 434, 475, 5000}},
      {"measurement", CC_PATH_SBWS, {}, 124, 124, 1,
       {124, 93, 155, 248, 400, 5000}},
      {"consensus values", CC_PATH_EXIT,
       {{"cc_cwnd_init", 300},
        {"cc_cwnd_min", 200},
        {"cc_cwnd_inc", 5},
        {"cc_vegas_gamma_exit", 100},
        {"cc_ss_max", 900}},
       300, 200, 5, {100, 186, 248, 310, 600, 900}},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    use_params(row.params);
    // The counter runs on across rows and tests, so only its change can be compared.
    const uint64_t created = cc_stats_circs_created;
    // 30 differs from the default of 31, which shows that the state takes the circuit's own
    // increment and not the consensus one.
    congestion_control_t *cc = new_state(row.path, 30);
    EXPECT_EQ(created + 1, cc_stats_circs_created);
    EXPECT_EQ(30, cc->sendme_inc);
    EXPECT_TRUE(cc->in_slow_start);
    EXPECT_EQ(row.cwnd, cc->cwnd);
    EXPECT_EQ(row.cwnd_min, cc->cwnd_min);
    EXPECT_EQ(row.cwnd_inc, cc->cwnd_inc);
    EXPECT_EQ(0u, cc->inflight);
    // A smoothed RTT of 0 means no sample yet. The first sample is then taken as it is instead of
    // being averaged with 0.
    EXPECT_EQ(0u, cc->ewma_rtt_usec);
    // The first SENDME counts this down to 0, so it can already update the window.
    EXPECT_EQ(1, cc->cwnd_update_countdown);
    const vegas_params_t &v = cc->vegas_params;
    EXPECT_EQ(row.vegas.gamma, v.gamma);
    EXPECT_EQ(row.vegas.alpha, v.alpha);
    EXPECT_EQ(row.vegas.beta, v.beta);
    EXPECT_EQ(row.vegas.delta, v.delta);
    EXPECT_EQ(row.vegas.ss_cwnd_cap, v.ss_cwnd_cap);
    EXPECT_EQ(row.vegas.ss_cwnd_max, v.ss_cwnd_max);
    congestion_control_free(cc);
  }
}

// One RTT sample against a prepared state.
TEST_F(CongestionControlTest, RttEstimates) {
  struct row_t {
    const char *name;
    params_t params;
    start_t start;  // cwnd_min is 124
    uint64_t rtt;
    // The maximum takes the raw sample, but the minimum follows the smoothed RTT. A sample of 100
    // against 500100 gives 500300 / 3 = 166766, and that becomes the minimum, not 100. A rejected
    // sample leaves the maximum at its initial 0.
    uint64_t want_ewma, want_min, want_max;
    bool reliable;
    // At a reset the minimum moves toward the smoothed RTT by the given percentage: 50 percent of
    // the way from 20000 to 30000 is 25000, while the default goes all the way.
    int stalls, resets;
  };
  // With n for cc_ewma_ss, a sample r and the old value s give (2r + (n - 1)s) / (n + 1). For n =
  // 3 that is (2 x 60000 + 2 x 30000) / 4 = 45000. Division rounds down: 500000 against 100 with n
  // = 2 gives 1000100 / 3 = 333366.
  const row_t rows[] = {
      {"first sample sets smoothed and minimum", {}, {true, 124, 0, 0}, 50000,
       50000, 50000, 50000, true, 0, 0},
      {"slow start with cc_ewma_ss 2: (2r + s) / 3", {},
       {true, 124, 30000, 30000}, 60000, 50000, 30000, 60000, true, 0, 0},
      {"cc_ewma_ss keeps its low 8 bits (259 is 3)", {{"cc_ewma_ss", 259}},
       {true, 124, 30000, 30000}, 60000, 45000, 30000, 60000, true, 0, 0},
      {"a sample of 0 marks the clock broken and changes nothing", {},
       {true, 124, 30000, 30000}, 0, 30000, 30000, 0, false, 1, 0},
      {"after slow start, 5001 times the smoothed RTT is a jump", {},
       {false, 300, 100, 100}, 500100, 100, 100, 0, false, 1, 0},
      {"after slow start, 5000 times the smoothed RTT is kept", {},
       {false, 300, 100, 100}, 500000, 333366, 100, 500000, true, 0, 0},
      {"in slow start a large increase is kept", {}, {true, 300, 100, 100},
       500100, 333433, 100, 500100, true, 0, 0},
      {"a sudden decrease with a sound clock is kept", {},
       {false, 300, 500100, 500100}, 100, 166766, 166766, 100, true, 0, 0},
      {"at cwnd_min after slow start the minimum resets to the larger", {},
       {false, 124, 30000, 20000}, 30000, 30000, 30000, 30000, true, 0, 1},
      {"reset weighted by cc_rtt_reset_pct 50", {{"cc_rtt_reset_pct", 50}},
       {false, 124, 30000, 20000}, 30000, 30000, 25000, 30000, true, 0, 1},
      {"above cwnd_min the minimum only falls", {}, {false, 300, 30000, 20000},
       30000, 30000, 20000, 30000, true, 0, 0},
  };
  // Row order matters. The verdict on the clock is kept outside the state, so a row can inherit it
  // from the one before. The sudden decrease counts on a sound clock and follows a row that ends
  // with one.
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    use_params(row.params);
    cc_circuits c;
    congestion_control_t *cc = start_state(&c.hop.ccontrol, row.start);
    // Stalls and resets are also counted across states, so the row compares differences.
    const uint64_t stalls = congestion_control_get_num_clock_stalls();
    const uint64_t resets = congestion_control_get_num_rtt_reset();
    sent_ago(cc, row.rtt);
    congestion_control_update_circuit_estimates(cc, c.client());
    EXPECT_EQ(row.want_ewma, cc->ewma_rtt_usec);
    EXPECT_EQ(row.want_min, cc->min_rtt_usec);
    EXPECT_EQ(row.want_max, cc->max_rtt_usec);
    EXPECT_EQ(row.reliable, is_monotime_clock_reliable());
    EXPECT_EQ(stalls + row.stalls, congestion_control_get_num_clock_stalls());
    EXPECT_EQ(resets + row.resets, congestion_control_get_num_rtt_reset());
  }
  // A sound sample after the stall makes the clock trusted again.
  cc_circuits c;
  // A state that has no RTT yet still takes a sample of 0 as a stall.
  congestion_control_t *cc = c.hop.ccontrol = new_state();
  sent_ago(cc, 0);
  congestion_control_update_circuit_estimates(cc, c.client());
  EXPECT_FALSE(is_monotime_clock_reliable());
  sent_ago(cc, 1000);
  congestion_control_update_circuit_estimates(cc, c.client());
  EXPECT_TRUE(is_monotime_clock_reliable());
}

// The BDP of one SENDME and whether it is worth a window update, on the
// origin side (next-hop queue) and the relay side (previous-hop queue).
TEST_F(CongestionControlTest, BdpEstimate) {
  struct row_t {
    const char *name;
    bool relay_side;
    uint64_t ewma, min;  // the sample equals the smoothed RTT; 0: a stall
    int queue;
    bool blocked, was_blocked;
    // The window is 200, so 200 x 20000 / 40000 = 100. Without an RTT a blocked circuit is judged
    // by its queue: 200 - 50 = 150, while 200 - 150 = 50 is raised to cwnd_min, 124.
    uint64_t want_bdp;
    bool want_update, want_blocked;
    // A change of the blocked state sets the countdown to 0, so the window update need not wait.
    // Without an RTT the countdown keeps its 3 even when that state changes.
    uint16_t want_countdown;  // from 3
    const char *log;
  };
  const row_t rows[] = {
      {"cwnd x minimum / smoothed", false, 40000, 20000, 0, false, false, 100,
       true, false, 3, nullptr},
      {"relay side: the same from the previous hop", true, 40000, 10000, 0,
       false, false, 50, true, false, 3, nullptr},
      {"blocked streams force the next update", false, 40000, 20000, 300, true,
       false, 100, true, true, 0, "CC: Streams blocked on circ channel"},
      {"relay side blocked on the previous hop", true, 40000, 20000, 300, true,
       false, 100, true, true, 0, "Chanq: 300"},
      {"unblocked streams force the next update", false, 40000, 20000, 0, false,
       true, 100, true, false, 0, "CC: Streams un-blocked on circ channel"},
      {"no RTT ever, not blocked: the window", false, 0, 0, 50, false, false,
       200, false, false, 3, nullptr},
      {"no RTT ever, blocked: the window less the queue", false, 0, 0, 50, true,
       false, 150, true, true, 3, nullptr},
      {"no RTT ever, blocked: never below cwnd_min", false, 0, 0, 150, true,
       false, 124, true, true, 3, nullptr},
      {"no RTT ever, queue beyond the window: cwnd_min", false, 0, 0, 200, true,
       false, 124, true, true, 3, "Clock stall with large chanq: 200 200"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    cc_circuits c;
    circuit_t *circ = row.relay_side ? c.relay_circ() : c.client();
    congestion_control_t *cc = circ->ccontrol = new_state();
    cc->cwnd = 200;
    cc->ewma_rtt_usec = row.ewma;
    cc->min_rtt_usec = row.min;
    cc->blocked_chan = row.was_blocked;
    // Starting at 3 tells a forced 0 from an untouched countdown. The estimate alone does not
    // count it down.
    cc->cwnd_update_countdown = 3;
    // A relay sends DATA back through its previous-hop queue and an origin through its next-hop
    // queue. The queue and the flag must be set on the same side, the one the estimate reads.
    if (row.relay_side) {
      c.relay.p_chan_cells.n = row.queue;
      circ->blocked_on_p_chan = row.blocked;
    } else {
      circ->n_chan_cells.n = row.queue;
      circ->blocked_on_n_chan = row.blocked;
    }
    sent_ago(cc, row.ewma);
    EXPECT_EQ(row.want_update,
              congestion_control_update_circuit_estimates(cc, circ));
    EXPECT_EQ(row.want_bdp, cc->bdp);
    EXPECT_EQ(row.want_blocked, cc->blocked_chan);
    EXPECT_EQ(row.want_countdown, cc->cwnd_update_countdown);
    if (row.log) {
      EXPECT_TRUE(logs.has(row.log)) << logs.dump();
    }
    // The counts were set with no cells behind them, so both go back to 0 before the circuits are
    // torn down.
    c.relay.p_chan_cells.n = 0;
    circ->n_chan_cells.n = 0;
  }
}

// One SENDME through Vegas. The sample equals the smoothed RTT, so the
// BDP is cwnd x min / ewma.
TEST_F(CongestionControlTest, VegasSteps) {
  struct row_t {
    const char *name;
    params_t params;
    start_t start;  // ewma 0: the clock stalled
    bool blocked;
    uint16_t countdown;  // before the decrement
    // Queue use is the window less the BDP. 400 - 400 x 107500 / 200000 = 185 is below gamma, 186,
    // so slow start goes on. With a minimum of 100000 it is 200, and the window becomes 200 + 186
    // = 386.
    uint64_t want_cwnd;
    bool want_slow_start;
    uint64_t want_inflight;
  };
  // In slow start the step (31 x 100 + 4000) / 8000 rounds down to 0 but counts as 1, giving 4001.
  // Above delta the steady window becomes 689 + 310 - 1 = 998. With cwnd_inc 1000 that sum is 100
  // + 310 - 1000, which is below zero and would wrap in unsigned arithmetic without the floor of
  // 124.
  const row_t rows[] = {
      {"slow start, window full: + sendme_inc up to the cap", {},
       {true, 124, 1000, 1000, 124}, false, 1, 155, true, 93},
      {"slow start above the cap: (31 x 600 + 620) / 1240 = 15", {},
       {true, 620, 1000, 1000, 620}, false, 1, 635, true, 589},
      {"slow start, window not full: unchanged", {},
       {true, 400, 1000, 1000, 31}, false, 1, 400, true, 0},
      {"slow start, queue use 185 stays in slow start", {},
       {true, 400, 200000, 107500, 31}, false, 1, 400, true, 0},
      {"slow start, queue use 200 leaves at BDP + gamma", {},
       {true, 400, 200000, 100000, 31}, false, 1, 386, false, 0},
      {"slow start, blocked channel leaves at BDP + gamma", {},
       {true, 400, 1000, 1000, 400}, true, 1, 586, false, 369},
      {"slow start ends at the maximum exactly", {{"cc_sscap_exit", 10000}},
       {true, 4990, 1000, 1000, 4990}, false, 1, 5000, false, 4959},
      {"slow start ends when its step is too small",
       {{"cc_sscap_exit", 100}, {"cc_cwnd_inc", 10}},
       {true, 4000, 1000, 1000, 4000}, false, 1, 4001, false, 3969},
      {"steady, queue use 311: BDP + delta - cwnd_inc", {},
       {false, 1000, 100000, 68900, 1000}, false, 1, 998, false, 969},
      {"steady, queue use 310 (beta < q <= delta): - cwnd_inc", {},
       {false, 1000, 100000, 69000, 1000}, false, 1, 999, false, 969},
      {"steady, blocked: - cwnd_inc", {}, {false, 1000, 1000, 1000, 1000}, true,
       1, 999, false, 969},
      {"steady, below alpha and full: + cwnd_inc", {},
       {false, 1000, 100000, 90000, 1000}, false, 1, 1001, false, 969},
      {"steady, below alpha, not full: unchanged", {},
       {false, 1000, 100000, 90000, 100}, false, 1, 1000, false, 69},
      {"steady, between alpha and beta: unchanged", {},
       {false, 1000, 100000, 80000, 1000}, false, 1, 1000, false, 969},
      {"steady, between updates: unchanged", {},
       {false, 1000, 100000, 68900, 1000}, false, 2, 1000, false, 969},
      {"steady, never below cwnd_min", {}, {false, 124, 1000, 1000, 124}, true,
       1, 124, false, 93},
      {"large cwnd_inc above delta keeps the floor", {{"cc_cwnd_inc", 1000}},
       {false, 1000, 100000, 10000, 1000}, false, 1, 124, false, 969},
      {"large cwnd_inc above beta keeps the floor", {{"cc_cwnd_inc", 1000}},
       {false, 500, 1000, 1000, 500}, true, 1, 124, false, 469},
      {"no estimate: only the in-flight count drops", {},
       {true, 300, 0, 0, 300}, false, 1, 300, true, 269},
      {"fewer than sendme_inc in flight: floor at 0", {}, {true, 300, 0, 0, 10},
       false, 1, 300, true, 0},
      {"a window above cc_cwnd_max is clamped", {{"cc_cwnd_max", 500}},
       {true, 490, 1000, 1000, 490}, false, 1, 500, true, 459},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    use_params(row.params);
    cc_circuits c;
    congestion_control_t *cc = start_state(&c.hop.ccontrol, row.start);
    // Replaces the 1 of a new state. With 2, this SENDME leaves 1 to go and the window stays as it
    // is, though the in-flight count still drops.
    cc->cwnd_update_countdown = row.countdown;
    c.client()->blocked_on_n_chan = row.blocked;
    sent_ago(cc, row.start.ewma);
    EXPECT_EQ(0, congestion_control_dispatch_cc_alg(cc, c.client()));
    EXPECT_EQ(row.want_cwnd, cc->cwnd);
    EXPECT_EQ(row.want_slow_start, cc->in_slow_start);
    EXPECT_EQ(row.want_inflight, cc->inflight);
    // A cut can leave more cells in flight than the window holds, such as 969 against 124. The
    // room is then 0, and subtracting without the test would wrap.
    const int room = cc->inflight > cc->cwnd ? 0 : int(cc->cwnd - cc->inflight);
    EXPECT_EQ(room, congestion_control_get_package_window(c.client(), &c.hop));
  }
}

TEST_F(CongestionControlTest, LeavingSlowStartIsCountedOnce) {
  // The gamma exit puts the window above the maximum: one exit, clamped.
  use_params({{"cc_ss_max", 500}});
  cc_circuits c;
  congestion_control_t *cc = c.hop.ccontrol = new_state();
  // These values give a BDP of 600 and a queue use of 0, which would not end slow start. The
  // blocked channel does: 600 + 186 = 786, cut to the maximum of 500. Both reasons to leave meet
  // in one SENDME, yet the exit may be counted just once.
  cc->cwnd = 600;
  cc->inflight = 600;
  cc->ewma_rtt_usec = 1000;
  cc->min_rtt_usec = 1000;
  c.client()->blocked_on_n_chan = true;
  const uint64_t exited = cc_stats_vegas_circ_exited_ss;
  const uint64_t above_max = cc_stats_vegas_above_ss_cwnd_max;
  sent_ago(cc, 1000);
  congestion_control_dispatch_cc_alg(cc, c.client());
  EXPECT_FALSE(cc->in_slow_start);
  EXPECT_EQ(500u, cc->cwnd);
  EXPECT_EQ(exited + 1, cc_stats_vegas_circ_exited_ss);
  EXPECT_EQ(above_max + 1, cc_stats_vegas_above_ss_cwnd_max);
}

// DATA cells on a hop with congestion control: the package window is the
// room in the congestion window, each SENDME's sample is the time since
// its cell left, and slow start reopens more than it acknowledged.
TEST_F(CongestionControlTest, PackageWindowFollowsTheCongestionWindow) {
  cc_circuits c;
  c.hop.ccontrol = new_state();
  congestion_control_t *cc = c.hop.ccontrol;
  // The call returns the room left after the cell is counted, 123 for the first of 124.
  EXPECT_EQ(124, sendme_note_circuit_data_packaged(c.client(), &c.hop) + 1);
  // Cell 1 has left with no delay, so cell n leaves (n - 1) x 100 usec after it: cell 31 at 3000
  // and cell 124 at 12300.
  for (int i = 1; i < 124; ++i) {
    advance_usec(100);
    sendme_note_circuit_data_packaged(c.client(), &c.hop);
  }
  EXPECT_EQ(0, congestion_control_get_package_window(c.client(), &c.hop));
  // Cells 31, 62, 93 and 124 are the ones SENDMEs acknowledge.
  ASSERT_EQ(4u, cc->sendme_pending_timestamps.size());

  advance_usec(20000);
  // The oldest pending timestamp is the one used, so SENDMEs are matched to cells in the order the
  // cells left.
  EXPECT_EQ(0, congestion_control_dispatch_cc_alg(cc, c.client()));
  // Cell 31 left 93 cells (9300 us) before the last one.
  EXPECT_EQ(29300u, cc->ewma_rtt_usec);
  EXPECT_EQ(29300u, cc->min_rtt_usec);
  // The minimum equals the smoothed RTT, so the BDP is the whole window and queue use is 0. The
  // window was full too, so it takes the slow start step, 124 + 31.
  EXPECT_EQ(155u, cc->cwnd);
  EXPECT_EQ(93u, cc->inflight);
  // 155 - 93 = 62, made up of the 31 acknowledged cells and 31 of growth.
  EXPECT_EQ(62, congestion_control_get_package_window(c.client(), &c.hop));
  EXPECT_EQ(3u, cc->sendme_pending_timestamps.size());
}

TEST_F(CongestionControlTest, ControlPortFields) {
  cc_circuits c;
  // With no congestion control state on the hop there is nothing to report, and the result is
  // null.
  EXPECT_EQ(nullptr, congestion_control_get_control_port_fields(&c.origin));
  c.hop.ccontrol = new_state();
  // The fields are in milliseconds, rounded down: 52999 usec shows as 52.
  c.hop.ccontrol->ewma_rtt_usec = 52999;
  c.hop.ccontrol->min_rtt_usec = 41000;
  // The string is allocated for the caller, who must release it with vek_free.
  char *fields = congestion_control_get_control_port_fields(&c.origin);
  EXPECT_STREQ(" SS=1 CWND=124 RTT=52 MIN_RTT=41", fields);
  vek_free(fields);
}

}  // namespace
