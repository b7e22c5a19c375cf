// The EWMA circuit policy on the test clock: scale factor, tick length,
// lazy rescaling, re-activation, multiplexer order and long idle gaps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_st.h"
#include "core/or/circuitmux_test_util.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/time/compat_time_internal.h"
#include "support/log_capture.h"

namespace {

// Tests of how the EWMA policy weighs sent cells and orders circuits as time passes. Time comes
// from a single counter, which test_clock turns into clock readings and advance_msec moves, so
// ticks elapse without waiting. SetUp installs that clock before it applies the options, which
// give ten-second ticks and a scale factor of 2^(-1/3). The tests then queue cells on fake
// channels, flush some, move the clock, and read back counts, ticks or the ids of the circuits
// served. The counter is not rewound between tests, so they rely on differences and not on
// absolute times.
constexpr int64_t kNsPerMsec = 1000000;

// The monotonic clocks' reading, moved by the tests.
int64_t mono_ns = int64_t(5000) * 1000 * kNsPerMsec;

// The clock id is ignored, so every clock read through this function shows the same time. A
// reading of 5020001 ms splits into 5020 s and 1000000 ns; the remainder stays below one second,
// as a timespec requires.
int test_clock(clockid_t, struct timespec *ts) {
  ts->tv_sec = time_t(mono_ns / (1000 * kNsPerMsec));
  ts->tv_nsec = long(mono_ns % (1000 * kNsPerMsec));
  return 0;
}

class CircuitMuxEwma : public mux_fixture {
 protected:
  static void SetUpTestSuite() { options_mgr_for_test(); }
  // The order matters: the test clock goes in before the monotonic state is reset and the EWMA
  // state dropped, so that what cmux_ewma_set_options sets up is based on test time.
  void SetUp() override {
    mux_fixture::SetUp();
    monotime_set_clock_reader_for_testing(test_clock);
    monotime_reset_for_testing();
    circuitmux_ewma_free_all();
    options_ = options_new();
    options_init(options_);
    options_->CircuitPriorityHalflife = 30.0;
    cmux_ewma_set_options(options_, nullptr);
  }
  // The base teardown runs first, while the options, the EWMA state and the test clock are still
  // in place. The monotonic state is reset after the reader is removed, so that later suites do
  // not start from test time.
  void TearDown() override {
    mux_fixture::TearDown();
    or_options_free(options_);
    networkstatus_clear_params_for_testing();
    circuitmux_ewma_free_all();
    monotime_set_clock_reader_for_testing(nullptr);
    monotime_reset_for_testing();
  }
  static void advance_msec(int64_t msec) { mono_ns += msec * kNsPerMsec; }

  // An origin circuit on CHAN with N cells queued.
  circuit_t *busy_circuit(channel_t *chan, uint32_t id, int n) {
    circuit_t *circ = new_origin_circuit();
    // Attaching comes before queuing, so the cells are counted on CHAN's multiplexer. With N of 0
    // the circuit is attached but idle.
    circuit_set_n_circid_chan(circ, id, chan);
    queue_cells(circ, CELL_DIRECTION_OUT, n);
    return circ;
  }

  or_options_t *options_ = nullptr;
};

TEST_F(CircuitMuxEwma, ScaleFactorFollowsTheHalfLife) {
  struct row_t {
    const char *name;
    double option;          // CircuitPriorityHalflife
    int32_t consensus_msec; // CircuitPriorityHalflifeMsec, 0: absent
    int32_t tick_secs;      // CircuitPriorityTickSecs, 0: absent
    double expected_scale;
    int expected_tick;
    const char *source;
  };
  // The scale is 0.5^(tick / half-life): 10 s over 30 s gives about 0.794, and 10 s over 20 s
  // about 0.707. A negative option defers to the consensus, where an absent parameter means 30 s.
  // In the last row the tick of 1000 s is cut to 600 s, which equals the half-life and so gives
  // 0.5.
  const row_t rows[] = {
      {"option of 30 s, 10 s ticks", 30.0, 0, 0, std::pow(2.0, -1.0 / 3),
       10, "CircuitPriorityHalflife in configuration"},
      {"consensus default", -1.0, 0, 0, std::pow(2.0, -1.0 / 3), 10,
       "CircuitPriorityHalflifeMsec in consensus"},
      {"consensus of 20 s", -1.0, 20000, 0, std::pow(2.0, -0.5), 10,
       "CircuitPriorityHalflifeMsec in consensus"},
      {"ticks of 30 s", 30.0, 0, 30, 0.5, 30,
       "CircuitPriorityHalflife in configuration"},
      {"ticks clamped to 600 s", 600.0, 0, 1000, 0.5, 600,
       "CircuitPriorityHalflife in configuration"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Parameters set for the previous row would otherwise leak into rows that expect them to be
    // absent.
    networkstatus_clear_params_for_testing();
    if (row.consensus_msec)
      networkstatus_set_param_for_testing("CircuitPriorityHalflifeMsec",
                                          row.consensus_msec);
    if (row.tick_secs)
      networkstatus_set_param_for_testing("CircuitPriorityTickSecs",
                                          row.tick_secs);
    options_->CircuitPriorityHalflife = row.option;
    log_capture logs;
    cmux_ewma_set_options(options_, nullptr);
    EXPECT_NEAR(cell_ewma_get_scale_factor(), row.expected_scale, 1e-12);
    EXPECT_EQ(cell_ewma_get_tick_length(), row.expected_tick);
    EXPECT_TRUE(logs.has(row.source));
  }
}

// Zero does not count as unset, as a negative value does: it is raised to 30 s with a warning, and
// the consensus is not consulted.
TEST_F(CircuitMuxEwma, HalfLifeZeroWarnsAndUsesThirtySeconds) {
  options_->CircuitPriorityHalflife = 0.0;
  log_capture logs;
  cmux_ewma_set_options(options_, nullptr);
  EXPECT_TRUE(logs.has(LOG_WARN,
                       "CircuitPriorityHalflife is too small (0.000000). "
                       "Adjusting to the smallest value allowed: 30.000000."));
  EXPECT_NEAR(cell_ewma_get_scale_factor(), std::pow(2.0, -1.0 / 3), 1e-12);
}

TEST_F(CircuitMuxEwma, HeapIsRescaledOncePerElapsedTick) {
  channel_t *chan = new_channel();
  circuit_t *a = busy_circuit(chan, 1, 5);
  circuit_t *b = busy_circuit(chan, 2, 5);
  const double scale = cell_ewma_get_scale_factor();
  // One cell at the very start of a tick weighs exactly 1.
  ASSERT_EQ(channel_flush_from_first_active_circuit(chan, 1), 1);
  // Both counts start at zero, so either circuit may win the tie; the test goes by the id that was
  // written.
  circuit_t *sent = fake(chan)->written[0].circ_id == 1 ? a : b;
  circuit_t *silent = sent == a ? b : a;
  EXPECT_DOUBLE_EQ(ewma_count(chan, sent), 1.0);
  const uint32_t tick = cell_ewma_get_last_adjusted_tick(
      circuitmux_get_circuit_policy_data(chan->cmux, sent));

  // Three whole ticks are one half-life, so the first circuit's count falls from 1.0 to 0.5. The
  // other circuit, still at 0, goes next, and its cell weighs 1 because the clock again stands at
  // the start of a tick.
  advance_msec(3 * 10000);
  ASSERT_EQ(channel_flush_from_first_active_circuit(chan, 1), 1);
  EXPECT_EQ(fake(chan)->written[1].circ_id, silent->n_circ_id);
  EXPECT_NEAR(ewma_count(chan, sent), std::pow(scale, 3), 1e-12);
  EXPECT_DOUBLE_EQ(ewma_count(chan, silent), 1.0);
  EXPECT_EQ(cell_ewma_get_last_adjusted_tick(
                circuitmux_get_circuit_policy_data(chan->cmux, sent)),
            tick + 3);

  // Half a tick later a cell weighs scale^-0.5.
  advance_msec(5000);
  ASSERT_EQ(channel_flush_from_first_active_circuit(chan, 1), 1);
  // With 0.5 against 1.0 the same circuit wins again. Its new cell weighs 2^(1/6), about 1.122,
  // for a total near 1.622. Making later cells heavier stands in for decay within a tick without
  // touching older counts.
  EXPECT_NEAR(ewma_count(chan, sent),
              std::pow(scale, 3) + std::pow(scale, -0.5), 1e-12);
  check_mux(chan);
}

TEST_F(CircuitMuxEwma, SilentCircuitIsPickedAsSoonAsItHasACell) {
  channel_t *chan = new_channel();
  circuit_t *bulk = busy_circuit(chan, 1, 20);
  circuit_t *quiet = busy_circuit(chan, 2, 0);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // Five rounds of three take 15 of the 20 bulk cells, so BULK stays active throughout. The
    // clock stands still, so in round i its count is 3(i + 1) against i for QUIET.
    ASSERT_EQ(channel_flush_from_first_active_circuit(chan, 3), 3);
    queue_cells(quiet, CELL_DIRECTION_OUT, 1);
    destroy_cell_queue_t *queue = nullptr;
    EXPECT_EQ(circuitmux_get_first_active_circuit(chan->cmux, &queue), quiet);
    ASSERT_EQ(channel_flush_from_first_active_circuit(chan, 1), 1);
    EXPECT_EQ(fake(chan)->written.back().circ_id, 2u);
    EXPECT_EQ(circuitmux_get_first_active_circuit(chan->cmux, &queue), bulk);
  }
  check_mux(chan);
}

TEST_F(CircuitMuxEwma, ReactivatedCircuitKeepsItsDecayedCount) {
  channel_t *chan = new_channel();
  circuit_t *once = busy_circuit(chan, 1, 2);
  circuit_t *other = busy_circuit(chan, 2, 10);
  // Drain ONCE completely: it leaves the heap with its count.
  while (once->n_chan_cells.n)
    ASSERT_EQ(channel_flush_from_first_active_circuit(chan, 1), 1);
  const double before = ewma_count(chan, once);
  ASSERT_GT(before, 0.0);
  advance_msec(2 * 10000 + 1);
  // OTHER's transmission moves the heap two ticks on; ONCE is not in it.
  ASSERT_EQ(channel_flush_from_first_active_circuit(chan, 1), 1);
  EXPECT_DOUBLE_EQ(ewma_count(chan, once), before);
  queue_cells(once, CELL_DIRECTION_OUT, 1);
  const double scale = cell_ewma_get_scale_factor();
  // Re-entry applies both missed ticks at once: two cells of weight 1 decay from 2.0 to about
  // 1.26. Without this the circuit would compete with a count from an older tick and be served too
  // late.
  EXPECT_NEAR(ewma_count(chan, once), before * scale * scale, 1e-12);
  check_mux(chan);
  (void)other;
}

TEST_F(CircuitMuxEwma, MultiplexersCompareByTheirBestCircuit) {
  channel_t *empty_1 = new_channel();
  channel_t *empty_2 = new_channel();
  channel_t *light = new_channel();
  channel_t *heavy = new_channel();
  busy_circuit(light, 1, 5);
  busy_circuit(heavy, 1, 5);
  // HEAVY keeps two of its five cells, so it is still active, with a count of 3 against 0 for
  // LIGHT.
  ASSERT_EQ(channel_flush_from_first_active_circuit(heavy, 3), 3);
  struct row_t {
    const char *name;
    channel_t *first;
    channel_t *second;
    int expected;
  };
  const row_t rows[] = {
      {"two empty", empty_1, empty_2, 0},
      {"itself", light, light, 0},
      {"active before empty", light, empty_1, -1},
      {"empty after active", empty_2, heavy, 1},
      {"fewer recent cells first", light, heavy, -1},
      {"more recent cells last", heavy, light, 1},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(circuitmux_compare_muxes(row.first->cmux, row.second->cmux),
              row.expected);
  }
}

// With 32-bit milliseconds a 25-day gap would wrap negative and put new
// records far in the past.
TEST_F(CircuitMuxEwma, RightTickAfterTwentyFiveIdleDays) {
  const uint32_t start = cell_ewma_get_current_tick();
  constexpr int64_t kDays = 25;
  // The gap is 2160000000 ms, just above the signed 32-bit limit of 2147483647, and exactly 216000
  // ticks of 10 s. Being a whole number of ticks, it leaves the clock at the same point within a
  // tick, which is why the cell sent below can weigh exactly 1.
  advance_msec(kDays * 86400 * 1000);
  const uint32_t expected = start + uint32_t(kDays * 86400 / 10);
  EXPECT_EQ(cell_ewma_get_current_tick(), expected);
  channel_t *chan = new_channel();
  circuit_t *circ = busy_circuit(chan, 1, 1);
  EXPECT_EQ(cell_ewma_get_last_adjusted_tick(
                circuitmux_get_circuit_policy_data(chan->cmux, circ)),
            expected);
  ASSERT_EQ(channel_flush_from_first_active_circuit(chan, 1), 1);
  EXPECT_DOUBLE_EQ(ewma_count(chan, circ), 1.0);
}

// The order circuits are served in, ties included, on fixed schedules: a
// change to how the heap is kept must pick the same circuit every time.
TEST_F(CircuitMuxEwma, ServesCircuitsInTheSameOrderTiesIncluded) {
  struct row_t {
    const char *name;
    std::vector<int> queued;  // cells of circuits 1, 2, ... at the start
    int64_t msec_per_cell;    // clock advance after each cell sent
    const char *order;        // circuit ids served, one digit each
  };
  // Each string has one digit per queued cell, 15 in the first row, so ids must stay below 10.
  // Tied circuits come out in heap order, 1 2 4 5 3 at first, and not by id. The rows share the
  // clock: the third moves it by 16 * 700 = 11200 ms, so changing its timing also shifts where in
  // a tick the fourth begins.
  const row_t rows[] = {
      {"equal counts tie all the way", {3, 3, 3, 3, 3}, 0, "124531253412345"},
      {"uneven queues", {5, 1, 4, 2, 6, 3, 2}, 0,
       "12476531753461563153155"},
      {"late cells weigh more", {4, 4, 4, 4}, 700, "1243124312431243"},
      {"ticks pass while sending", {6, 2, 5, 3, 4}, 4100,
       "12453124531453153131"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    channel_t *chan = new_channel();
    int total = 0;
    for (size_t i = 0; i < row.queued.size(); ++i) {
      busy_circuit(chan, uint32_t(i + 1), row.queued[i]);
      total += row.queued[i];
    }
    std::string order;
    for (int sent = 0; sent < total; ++sent) {
      ASSERT_EQ(channel_flush_from_first_active_circuit(chan, 1), 1);
      order += char('0' + fake(chan)->written.back().circ_id);
      // The clock moves after the send, so the first cell of a row goes out at the row's starting
      // time.
      advance_msec(row.msec_per_cell);
    }
    EXPECT_EQ(order, row.order);
    check_mux(chan);
  }
}

}  // namespace
