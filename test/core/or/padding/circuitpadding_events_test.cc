// Circuit traffic as padding-machine events, on a monotonic clock the
// tests move: token removal in every mode, the relay's RTT estimate,
// padding from the wrong hop and cells a relay passes on.
#include "core/or/circpad_fixture.h"

namespace {

// Machines stamp events with monotonic time and measure delays from it, so this fixture puts a
// hand-moved clock under the Circpad one and the tests can compare exact microseconds. The clock
// goes in before the base SetUp and comes out after the base TearDown, so whatever the base starts
// or frees runs on it. A typical test attaches one machine with run(), feeds it cell events, moves
// time between them and reads the runtime fields.
class CircpadEvents : public Circpad {
 protected:
  void SetUp() override {
    mono_test_clock::install();
    // Monotonic time 0 means "none" to the machines.
    mono_test_clock::advance_msec(1);
    Circpad::SetUp();
  }
  void TearDown() override {
    Circpad::TearDown();
    mono_test_clock::remove();
  }
  static void advance_usec(int64_t usec) {
    // The clock counts nanoseconds, so a step of 1500 us adds 1,500,000.
    mono_test_clock::now_ns() += usec * 1000;
  }
};

// Each row sends a cell a known time after padding was scheduled and checks which bin pays. In the
// first row 1500 us falls in bin 1, which is empty, so bin 2 loses its token. With "closest usec"
// both targets lie in the empty bin 2: 2499 is 499 above bin 1's end and 501 below bin 3's start,
// so bin 1 pays, while 2800 is only 200 below bin 3.
TEST_P(CircpadEvents, TokenRemovalModes) {
  using tokens_t = std::vector<uint32_t>;
  struct row_t {
    const char *name;
    circpad_removal_t mode;
    circpad_delay_t target;
    tokens_t before, after;
  };
  // Bins of 1000 us from 0; the sixth is the infinity bin.
  const row_t rows[] = {
      {"higher skips an empty bin", CIRCPAD_TOKEN_REMOVAL_HIGHER, 1500,
       {0, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
      {"higher finds nothing above", CIRCPAD_TOKEN_REMOVAL_HIGHER, 3500,
       {0, 1, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}},
      {"lower", CIRCPAD_TOKEN_REMOVAL_LOWER, 2500, {0, 1, 0, 1, 0, 0},
       {0, 0, 0, 1, 0, 0}},
      {"closest at equal distance takes lower",
       CIRCPAD_TOKEN_REMOVAL_CLOSEST, 2500, {0, 1, 0, 1, 0, 0},
       {0, 0, 0, 1, 0, 0}},
      {"closest with one side only", CIRCPAD_TOKEN_REMOVAL_CLOSEST, 2500,
       {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 0}},
      {"closest usec halfway takes lower",
       CIRCPAD_TOKEN_REMOVAL_CLOSEST_USEC, 2499, {0, 1, 0, 1, 0, 0},
       {0, 0, 0, 1, 0, 0}},
      {"closest usec nearer higher", CIRCPAD_TOKEN_REMOVAL_CLOSEST_USEC,
       2800, {0, 1, 0, 1, 0, 0}, {0, 1, 0, 0, 0, 0}},
      {"exact", CIRCPAD_TOKEN_REMOVAL_EXACT, 2500, {0, 1, 1, 1, 0, 0},
       {0, 1, 0, 1, 0, 0}},
      {"exact on an empty bin", CIRCPAD_TOKEN_REMOVAL_EXACT, 2500,
       {0, 1, 0, 1, 0, 0}, {0, 1, 0, 1, 0, 0}},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    machine_ptr m = test_machine(false, 2);
    m->states[0].next_state[CIRCPAD_EVENT_NONPADDING_SENT] = 1;
    circpad_state_t *state = &m->states[1];
    // The single token sits in the infinity bin, so entering the state draws an infinite delay and
    // starts no timer. The test can then set the counts and the schedule time itself.
    set_bins(state, {0, 1000, 2000, 3000, 4000, 5000}, {0, 0, 0, 0, 0, 1});
    state->token_removal = row.mode;
    circpad_machine_runtime_t *mi = run(middle(), m.get());
    ASSERT_EQ(1, circpad_machine_spec_transition(
                     mi, CIRCPAD_EVENT_NONPADDING_SENT));
    // The copy below writes six counts through this pointer, so it must exist and have room for
    // them.
    ASSERT_NE(nullptr, mi->histogram);
    ASSERT_EQ(6, mi->histogram_len);
    std::copy(row.before.begin(), row.before.end(), mi->histogram);
    // The delay to be matched is the time between this stamp and the removal call, so the stamp
    // has to come before the clock moves.
    mi->padding_scheduled_at_usec = monotime_absolute_usec();
    advance_usec(row.target);
    circpad_machine_remove_token(mi);
    EXPECT_EQ(row.after, tokens_t(mi->histogram, mi->histogram + 6));
    // Zero means that no padding is pending; it is cleared even in rows where no token was taken.
    EXPECT_EQ(0u, mi->padding_scheduled_at_usec);
    EXPECT_FALSE(mi->is_padding_timer_scheduled);
    circpad_circuit_free_all_machineinfos(middle());
    // The circuit outlives m, which is destroyed at the end of this pass, so the slot must not go
    // on pointing to it.
    middle()->padding_machine[0] = nullptr;
  }
}

// The first sent cell moves the machine to state 1 and schedules padding; the second has no
// transition to follow and must leave that padding alone, though it is still counted.
TEST_P(CircpadEvents, SentCellWithoutTokenRemovalKeepsThePadding) {
  machine_ptr m = test_machine(false, 2);
  m->states[0].next_state[CIRCPAD_EVENT_NONPADDING_SENT] = 1;
  set_bins(&m->states[1], {1000, 10000}, {1000, 0});
  circpad_machine_runtime_t *mi = run(middle(), m.get());
  circpad_cell_event_nonpadding_sent(middle());
  ASSERT_TRUE(mi->is_padding_timer_scheduled);
  circpad_cell_event_nonpadding_sent(middle());
  EXPECT_TRUE(mi->is_padding_timer_scheduled);
  // SetUp has already moved the clock by 1000 us, so this 1 is a bare mark that padding is
  // pending, not a reading of the time.
  EXPECT_EQ(1u, mi->padding_scheduled_at_usec);
  EXPECT_EQ(2, mi->nonpadding_sent);
}

// A round trip is the time from a cell received to the next cell sent. The steps give 5000, then
// (5000 + 3000) / 2 = 4000, then 9000, because a longer trip is taken as it is.
TEST_P(CircpadEvents, RelayEstimatesRttUntilTwoCellsArriveInARow) {
  machine_ptr m = test_machine(false, 1);
  m->states[0].use_rtt_estimate = 1;
  circpad_machine_runtime_t *mi = run(middle(), m.get());
  circpad_cell_event_nonpadding_received(middle());
  advance_usec(5000);
  circpad_cell_event_nonpadding_sent(middle());
  EXPECT_EQ(5000u, mi->rtt_estimate_usec);
  // A shorter round trip is averaged in, a longer one replaces.
  circpad_cell_event_nonpadding_received(middle());
  advance_usec(3000);
  circpad_cell_event_nonpadding_sent(middle());
  EXPECT_EQ(4000u, mi->rtt_estimate_usec);
  circpad_cell_event_nonpadding_received(middle());
  advance_usec(9000);
  circpad_cell_event_nonpadding_sent(middle());
  EXPECT_EQ(9000u, mi->rtt_estimate_usec);
  // Two cells in a row stop it for good.
  log_capture logs;
  // Nothing is sent between these two, so the second can't be paired with an answer to the first,
  // and that sets the stop flag.
  circpad_cell_event_nonpadding_received(middle());
  circpad_cell_event_nonpadding_received(middle());
  EXPECT_TRUE(mi->stop_rtt_update);
  EXPECT_TRUE(logs.has("Stopping padding RTT estimation"));
  // The receive time still pending is the last one measured.
  advance_usec(100);
  circpad_cell_event_nonpadding_sent(middle());
  // Taken as the baseline after the pending time is used up; the checks below need only that it
  // stays the same.
  const uint32_t last = mi->rtt_estimate_usec;
  circpad_cell_event_nonpadding_received(middle());
  // A trip of 20000 us would replace the estimate if it were still being measured, so an unchanged
  // value shows that the receive event was ignored.
  advance_usec(20000);
  circpad_cell_event_nonpadding_sent(middle());
  EXPECT_EQ(last, mi->rtt_estimate_usec);
  EXPECT_EQ(0u, mi->last_received_time_usec);
}

TEST_P(CircpadEvents, RttEstimateMovesTheBins) {
  machine_ptr m = test_machine(false, 1);
  set_bins(&m->states[0], {1000, 2000, 3000}, {1, 1, 0});
  m->states[0].use_rtt_estimate = 1;
  circpad_machine_runtime_t *mi = run(middle(), m.get());
  // Set by hand, so no cells are needed to get an estimate.
  mi->rtt_estimate_usec = 500;
  // Added once: bin 0 is [1500, 2500).
  EXPECT_EQ(0, circpad_histogram_usec_to_bin(mi, 2499));
  EXPECT_EQ(1, circpad_histogram_usec_to_bin(mi, 2500));
  // In 32 bits, this plus the first edge of 1000 would wrap to 989, and the delay tested below
  // would then land past every edge instead of in bin 0.
  mi->rtt_estimate_usec = UINT32_MAX - 10;
  // Saturated edges never wrap below the delay.
  EXPECT_EQ(0, circpad_histogram_usec_to_bin(mi, UINT32_MAX - 1));
}

// Only padding from the hop the machine targets, here hop 1, may drive it. Hops 0 and 2 lie on
// either side, so both a nearer and a farther sender are tried.
TEST_P(CircpadEvents, PaddingFromAHopNoMachineTargetsIsIgnored) {
  machine_ptr m = test_machine(true, 2);
  m->states[0].next_state[CIRCPAD_EVENT_PADDING_RECV] = 1;
  circpad_machine_runtime_t *mi = run(origin_base(), m.get());
  circpad_deliver_recognized_relay_cell_events(origin_base(),
                                               RELAY_COMMAND_DROP, hop(0));
  EXPECT_EQ(0, mi->current_state);
  EXPECT_FALSE(circpad_padding_is_from_expected_hop(origin_base(), hop(2)));
  // Opened after the rejected cell, so the message can come only from the accepted one.
  log_capture logs;
  circpad_deliver_recognized_relay_cell_events(origin_base(),
                                               RELAY_COMMAND_DROP, hop(1));
  EXPECT_EQ(1, mi->current_state);
  EXPECT_TRUE(logs.has("Got padding cell on origin circuit"));
}

// A relay sees direction from its own side: a cell going toward the client counts as sent and one
// going away as received. The two events lead to different states, so the state reached tells
// which was raised.
TEST_P(CircpadEvents, CellsPassedOnAreEventsOnTheRelay) {
  struct row_t {
    const char *name;
    cell_direction_t direction;
    circpad_statenum_t state_after;
  };
  const row_t rows[] = {{"toward the client", CELL_DIRECTION_IN, 1},
                        {"away from the client", CELL_DIRECTION_OUT, 2}};
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    machine_ptr m = test_machine(false, 3);
    m->states[0].next_state[CIRCPAD_EVENT_NONPADDING_SENT] = 1;
    m->states[0].next_state[CIRCPAD_EVENT_NONPADDING_RECV] = 2;
    circpad_machine_runtime_t *mi = run(middle(), m.get());
    circpad_deliver_unrecognized_cell_events(middle(), row.direction);
    EXPECT_EQ(row.state_after, mi->current_state);
    circpad_circuit_free_all_machineinfos(middle());
    middle()->padding_machine[0] = nullptr;
  }
}

// After the last event mi points to freed memory, so the outcome is read from the circuit's slots
// and queue alone.
TEST_P(CircpadEvents, RelayMachineEndingInsideASentEvent) {
  const circpad_machine_spec_t *relay_ip = circpad_machine_list_get(false, 0);
  circpad_machine_runtime_t *mi = run(middle(), relay_ip);
  circpad_cell_event_nonpadding_sent(middle());
  ASSERT_EQ(1, mi->current_state);
  // Saves sending the seven to nine cells the machine would otherwise draw.
  mi->state_length = 0;
  // Read before the ending event, so the one extra cell counted below is the stop message.
  const int queued = relays_[1]->p_chan_cells.n;
  // The length runs out on the next cell sent: the machine ends, frees
  // itself and sends its stop, whose own sent event finds no machine.
  circpad_cell_event_nonpadding_sent(middle());
  EXPECT_EQ(nullptr, middle()->padding_info[0]);
  EXPECT_EQ(nullptr, middle()->padding_machine[0]);
  EXPECT_EQ(queued + 1, relays_[1]->p_chan_cells.n);
}

TEST_P(CircpadEvents, FreeingWithATimerPendingCancelsIt) {
  const circpad_machine_spec_t *relay_ip = circpad_machine_list_get(false, 0);
  circpad_machine_runtime_t *mi = run(middle(), relay_ip);
  circpad_cell_event_nonpadding_sent(middle());
  ASSERT_TRUE(mi->is_padding_timer_scheduled);
  circpad_circuit_free_all_machineinfos(middle());
  EXPECT_EQ(nullptr, middle()->padding_info[0]);
  // A second pending machine goes with its circuit.
  circpad_machine_runtime_t *again = run(&relays_[0]->base_, relay_ip);
  circpad_cell_event_nonpadding_sent(&relays_[0]->base_);
  ASSERT_TRUE(again->is_padding_timer_scheduled);
  circuit_free_all();
  // circuit_free_all has freed these circuits, so the fixture must not reach them again in
  // TearDown.
  relays_[0] = relays_[1] = relays_[2] = nullptr;
  origin_ = nullptr;
  // Nothing fires on freed memory.
  mono_test_clock::advance_msec(50);
  // Runs whatever is due without waiting; a timer left behind by either machine would have its
  // chance to fire here.
  event_base_loop(vek_libevent_get_base(), EVLOOP_NONBLOCK);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Vek1, CircpadEvents, ::testing::Values(kSchemes[0]),
                         [](const auto &info) {
                           // googletest accepts only letters, digits and underscores in this
                           // suffix.
                           return std::string(info.param.name);
                         });
