// Padding machines on fake circuits: the registry and its refusals, state
// transitions, delay and length draws, limits, the padding callback and
// the rule that keeps a closing circuit open.
#include <set>

#include "core/or/circpad_fixture.h"
#include "core/or/padding/circuitpadding_internal.h"
#include "core/or/padding/circuitpadding_machines.h"

namespace {

using CircpadRegistry = Circpad;
using CircpadRuntime = Circpad;

// Pins down the four built-in definitions. Both ends name a machine by its number, so a number
// must mean the same pair on either side, and here it is also the position in the list.
TEST_P(CircpadRegistry, BuiltInMachinesAreRegisteredInPairs) {
  struct row_t {
    bool origin;
    int num;
    const char *name;
  };
  const row_t rows[] = {{true, 0, "client_ip_circ"},
                        {true, 1, "client_rp_circ"},
                        {false, 0, "relay_ip_circ"},
                        {false, 1, "relay_rp_circ"}};
  EXPECT_EQ(2, circpad_machine_list_len(true));
  EXPECT_EQ(2, circpad_machine_list_len(false));
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    const circpad_machine_spec_t *m =
        circpad_machine_list_get(row.origin, row.num);
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ(row.name, m->name);
    EXPECT_EQ(row.num, m->machine_num);
    EXPECT_EQ(row.origin, bool(m->is_origin_side));
    // All four use slot 0, so a circuit runs one pair or the other, not both.
    EXPECT_EQ(0u, m->machine_index);
    EXPECT_EQ(2, m->num_states);
  }
  const circpad_machine_spec_t *client_ip = circpad_machine_list_get(true, 0);
  EXPECT_EQ(2u, client_ip->target_hopnum);
  EXPECT_TRUE(client_ip->manage_circ_lifetime);
  // Bit n stands for purpose n + 5 (see PurposeMasks below): 0x4 is purpose 7, 0x8 and 0x400 are 8
  // and 15, and the three bits of the rendezvous machine are 10, 11 and 12.
  EXPECT_EQ(0x4u, client_ip->apply_purpose_mask);
  EXPECT_EQ(0x8u | 0x400u, client_ip->keep_purpose_mask);
  EXPECT_EQ(0x20u | 0x40u | 0x80u,
            circpad_machine_list_get(true, 1)->apply_purpose_mask);
  EXPECT_TRUE(circpad_machine_list_get(false, 0)->should_negotiate_end);
  // One past the end gives null, which is how an unknown number shows itself.
  EXPECT_EQ(nullptr, circpad_machine_list_get(false, 2));
}

// The bad histogram is put in the second state, so validation has to look beyond the first. Edges
// must strictly increase, which makes 10 followed by 10 an error.
TEST_P(CircpadRegistry, InvalidDefinitionsAreRefused) {
  struct row_t {
    const char *name;
    std::vector<circpad_delay_t> edges;
    std::vector<uint32_t> tokens;
    int total_delta;
    const char *message;
  };
  const row_t rows[] = {
      {"valid", {0, 10, 20}, {1, 2, 0}, 0, nullptr},
      {"one bin", {0}, {1}, 0, "less than 2 bins"},
      {"equal edges", {0, 10, 10}, {1, 2, 0}, 0,
       "Histogram edges are not increasing [10/10]"},
      {"wrong total", {0, 10}, {3, 0}, 1, "token count is wrong [3/4]"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    machine_ptr m = test_machine(true, 2);
    m->machine_num = 9;
    set_bins(&m->states[1], row.edges, row.tokens);
    // set_bins has stored the right sum, so a delta of 1 turns 3 into 4 and gives the "[3/4]" in
    // the message.
    m->states[1].histogram_total_tokens += uint32_t(row.total_delta);
    log_capture logs;
    // Read again on each pass, since the valid row makes the list one longer.
    const int len = circpad_machine_list_len(true);
    const int r = circpad_register_padding_machine(m.get(), true);
    if (!row.message) {
      EXPECT_EQ(0, r);
      EXPECT_EQ(len + 1, circpad_machine_list_len(true));
      m.release();  // the list owns it now
      continue;
    }
    EXPECT_EQ(-1, r);
    // A refused machine isn't added, so m still owns it and frees it at the end of the pass.
    EXPECT_EQ(len, circpad_machine_list_len(true));
    EXPECT_TRUE(logs.has(row.message));
    EXPECT_TRUE(logs.has("Machine #9 is invalid. Ignoring."));
  }
}

// Purposes 5 to 36 each get one bit, at purpose minus 5: 15 gives bit 10, or 0x400, and 36 gives
// bit 31. Larger purposes have no bit left and give all ones; 4, below the range, gives none.
TEST_P(CircpadRegistry, PurposeMasks) {
  struct row_t {
    uint8_t purpose;
    uint32_t mask;
  };
  const row_t rows[] = {{5, 0x1},        {7, 0x4},      {15, 0x400},
                        {26, 0x200000},  {36, 1u << 31}, {37, UINT32_MAX},
                        {40, UINT32_MAX}, {4, 0}};
  for (const row_t &row : rows) {
    SCOPED_TRACE(int(row.purpose));
    log_capture logs;
    EXPECT_EQ(row.mask, circpad_circ_purpose_to_mask(row.purpose));
  }
}

// A relay machine whose state 1 has the given transitions.
machine_ptr relay_machine_with(circpad_statenum_t on_sent) {
  // The first sent cell enters state 1, whose only tokens lie in [1000, 10000), so a finite delay
  // is drawn and a timer is started. What a second sent cell does is the caller's choice.
  machine_ptr m = test_machine(false, 2);
  m->states[0].next_state[CIRCPAD_EVENT_NONPADDING_SENT] = 1;
  set_bins(&m->states[1], {1000, 10000}, {1000, 0});
  m->states[1].next_state[CIRCPAD_EVENT_NONPADDING_SENT] = on_sent;
  return m;
}

// Every row enters state 1 with padding pending and then sends a second cell. The result is 1 only
// if the state changed, so returning to the same state gives 0 although padding is still scheduled
// afterwards.
TEST_P(CircpadRuntime, Transitions) {
  struct row_t {
    const char *name;
    circpad_statenum_t on_sent;
    bool negotiate_end;
    int changed;
    circpad_statenum_t state_after;  // END also when the slot is freed
    bool scheduled_after;
    bool slot_kept;
  };
  const row_t rows[] = {
      {"ignore", CIRCPAD_STATE_IGNORE, false, 0, 1, true, true},
      {"cancel", CIRCPAD_STATE_CANCEL, false, 0, 1, false, true},
      {"same state", 1, false, 0, 1, true, true},
      // The end state schedules nothing more; a cell already due stays.
      {"end", CIRCPAD_STATE_END, false, 1, CIRCPAD_STATE_END, true, true},
      {"end negotiated", CIRCPAD_STATE_END, true, 1, CIRCPAD_STATE_END, false,
       false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    machine_ptr m = relay_machine_with(row.on_sent);
    // Decides what the end state does: without it the machine stays in its slot, with it the relay
    // frees the machine and tells the client.
    m->should_negotiate_end = row.negotiate_end;
    circpad_machine_runtime_t *mi = run(middle(), m.get());
    ASSERT_EQ(1, circpad_machine_spec_transition(
                     mi, CIRCPAD_EVENT_NONPADDING_SENT));
    EXPECT_EQ(1, mi->current_state);
    EXPECT_TRUE(mi->is_padding_timer_scheduled);
    const int queued = relays_[1]->p_chan_cells.n;
    EXPECT_EQ(row.changed, circpad_machine_spec_transition(
                               mi, CIRCPAD_EVENT_NONPADDING_SENT));
    // In the other branch mi has been freed, so only the circuit may be looked at there.
    if (row.slot_kept) {
      ASSERT_EQ(mi, middle()->padding_info[0]);
      EXPECT_EQ(row.state_after, mi->current_state);
      EXPECT_EQ(row.scheduled_after, bool(mi->is_padding_timer_scheduled));
      EXPECT_EQ(queued, relays_[1]->p_chan_cells.n);
    } else {
      // Freed, the slot emptied and the client told (NEGOTIATED stop).
      EXPECT_EQ(nullptr, middle()->padding_info[0]);
      EXPECT_EQ(nullptr, middle()->padding_machine[0]);
      EXPECT_EQ(queued + 1, relays_[1]->p_chan_cells.n);
    }
    circpad_circuit_free_all_machineinfos(middle());
    // The slot would otherwise point to m after it is destroyed, and the next row needs it empty.
    middle()->padding_machine[0] = nullptr;
  }
}

// Draws many delays from one state and checks that they fill the expected range and don't leave
// it. An upper edge is outside its bin, so [1000, 10000) gives at most 9999.
TEST_P(CircpadRuntime, HistogramDraws) {
  struct row_t {
    const char *name;
    std::vector<circpad_delay_t> edges;
    std::vector<uint32_t> tokens;
    circpad_delay_t lowest, highest;
  };
  const row_t rows[] = {
      {"one wide bin", {1000, 10000}, {1000, 0}, 1000, 9999},
      {"bins of one token each", {0, 10, 20}, {1, 1, 0}, 0, 19},
      {"only infinity", {0, 10}, {0, 5}, CIRCPAD_DELAY_INFINITE,
       CIRCPAD_DELAY_INFINITE},
      {"no tokens", {0, 10}, {0, 0}, CIRCPAD_DELAY_INFINITE,
       CIRCPAD_DELAY_INFINITE},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    machine_ptr m = test_machine(false, 1);
    set_bins(&m->states[0], row.edges, row.tokens);
    circpad_machine_runtime_t *mi = run(middle(), m.get());
    circpad_delay_t lo = CIRCPAD_DELAY_INFINITE, hi = 0;
    std::set<int> bins;
    // The wide bin has 9000 values and the end checks allow a margin of 20, so far fewer draws
    // would make them fail by chance. Bins with one token each survive 4000 draws because sampling
    // spends none.
    for (int i = 0; i < 4000; ++i) {
      const circpad_delay_t d = circpad_machine_sample_delay(mi);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
      // Dividing by 10 turns a delay into its bin in the two-bin row: 0 to 9 give 0 and 10 to 19
      // give 1.
      if (d != CIRCPAD_DELAY_INFINITE) bins.insert(d / 10);
    }
    EXPECT_LE(row.lowest, lo);
    EXPECT_GE(row.highest, hi);
    // Both ends are reached.
    EXPECT_LT(int64_t(lo), int64_t(row.lowest) + 20);
    // Widened to 64 bits, as the infinite delay plus 20 in the check above would overflow 32.
    EXPECT_GT(int64_t(hi), int64_t(row.highest) - 20);
    // Only the row with two finite bins has three counts; both bins must have been drawn.
    if (row.tokens.size() == 3) {
      EXPECT_EQ(2u, bins.size());
    }
    circpad_circuit_free_all_machineinfos(middle());
    middle()->padding_machine[0] = nullptr;
  }
}

// With no tokens the draw on entering state 1 is infinite, which raises a second event inside the
// same call. One sent cell therefore takes the machine from state 0 through 1 to 2.
TEST_P(CircpadRuntime, InfiniteDelayRaisesTheInfinityEvent) {
  machine_ptr m = test_machine(false, 3);
  m->states[0].next_state[CIRCPAD_EVENT_NONPADDING_SENT] = 1;
  set_bins(&m->states[1], {0, 10}, {0, 0});
  m->states[1].next_state[CIRCPAD_EVENT_INFINITY] = 2;
  circpad_machine_runtime_t *mi = run(middle(), m.get());
  EXPECT_EQ(1, circpad_machine_spec_transition(
                   mi, CIRCPAD_EVENT_NONPADDING_SENT));
  EXPECT_EQ(2, mi->current_state);
  EXPECT_FALSE(mi->is_padding_timer_scheduled);
}

// The length is drawn on entering the padding state, so a fresh machine is needed for each sample.
// With 300 samples, missing one of three values is practically impossible.
TEST_P(CircpadRuntime, UniformLengthGivesSevenToNine) {
  const circpad_machine_spec_t *relay_ip = circpad_machine_list_get(false, 0);
  std::set<uint64_t> lengths;
  for (int i = 0; i < 300; ++i) {
    circpad_machine_runtime_t *mi = run(middle(), relay_ip);
    ASSERT_EQ(1, circpad_machine_spec_transition(
                     mi, CIRCPAD_EVENT_NONPADDING_SENT));
    lengths.insert(mi->state_length);
    circpad_circuit_free_all_machineinfos(middle());
    middle()->padding_machine[0] = nullptr;
  }
  EXPECT_EQ((std::set<uint64_t>{7, 8, 9}), lengths);
}

// The percentage counts only once the allowance is used up: 9 of 10 cells pass even with no other
// traffic. It is then taken in whole percent and must not exceed 1: 10 of 501 cells is 1.99, cut
// to 1, while 10 of 500 is 2. With nothing counted there must be no division by zero.
TEST_P(CircpadRuntime, PercentageLimits) {
  struct row_t {
    const char *name;
    uint16_t allowed;
    uint16_t padding_sent, nonpadding_sent;
    bool pads;
  };
  const row_t rows[] = {
      {"below the allowance", 10, 9, 0, true},
      {"one percent", 10, 10, 990, true},
      {"just under two percent", 10, 10, 491, true},
      {"two percent", 10, 10, 490, false},
      {"nothing counted", 0, 0, 0, true},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    machine_ptr m = relay_machine_with(1);
    m->allowed_padding_count = row.allowed;
    m->max_padding_percent = 1;
    circpad_machine_runtime_t *mi = run(middle(), m.get());
    // State 1 is set directly, because a transition would schedule padding before the counters are
    // filled in.
    mi->current_state = 1;
    // Keeps the length limit out of the way, leaving the percentage to decide.
    mi->state_length = UINT64_MAX;
    mi->padding_sent = row.padding_sent;
    mi->nonpadding_sent = row.nonpadding_sent;
    circpad_machine_schedule_padding(mi);
    EXPECT_EQ(row.pads, bool(mi->is_padding_timer_scheduled));
    circpad_circuit_free_all_machineinfos(middle());
    middle()->padding_machine[0] = nullptr;
  }
}

// The counters have 16 bits, so when either reaches 65535 both are halved, which roughly keeps
// their ratio and leaves room to count on.
TEST_P(CircpadRuntime, CountersHalveAt65535) {
  machine_ptr m = relay_machine_with(1);
  circpad_machine_runtime_t *mi = run(middle(), m.get());
  ASSERT_EQ(1, circpad_machine_spec_transition(
                   mi, CIRCPAD_EVENT_NONPADDING_SENT));
  mi->padding_sent = 65534;
  mi->nonpadding_sent = 100;
  // The padding cell brings 65534 to 65535, halved to 32767, and 100 becomes 50.
  fire(mi);
  EXPECT_EQ(32767, mi->padding_sent);
  EXPECT_EQ(50, mi->nonpadding_sent);
  mi->nonpadding_sent = 65534;
  // Now the other counter reaches the limit, and the padding count goes from 32767 to 16383.
  circpad_cell_event_nonpadding_sent(middle());
  EXPECT_EQ(32767, mi->nonpadding_sent);
  EXPECT_EQ(16383, mi->padding_sent);
}

TEST_P(CircpadRuntime, FullQueueSkipsThePaddingCellButCountsIt) {
  machine_ptr m = relay_machine_with(1);
  // Returning to the same state schedules again, so a pending timer at the end shows that the
  // event was raised.
  m->states[1].next_state[CIRCPAD_EVENT_PADDING_SENT] = 1;
  circpad_machine_runtime_t *mi = run(middle(), m.get());
  ASSERT_EQ(1, circpad_machine_spec_transition(
                   mi, CIRCPAD_EVENT_NONPADDING_SENT));
  cell_queue_t &queue = relays_[1]->p_chan_cells;
  const int real = queue.n;
  queue.n = 1001;  // only the count is read
  log_capture logs;
  fire(mi);
  // Put back at once, since the queue doesn't hold 1001 cells and later code may walk it.
  queue.n = real;
  EXPECT_EQ(real, queue.n);
  EXPECT_TRUE(logs.has("Too many cells (1001) in circ queue"));
  // The skipped cell counts here and in the global total, so the limits treat it as sent.
  EXPECT_EQ(1, mi->padding_sent);
  EXPECT_EQ(1u, circpad_global_padding_sent());
  // The padding-sent event ran: the machine scheduled its next cell.
  EXPECT_TRUE(mi->is_padding_timer_scheduled);
}

// Keeping a circuit takes a harmless close reason, a purpose other than 14 and a machine that
// isn't idle: 4295 seconds without a cell is still allowed, 4296 is not.
TEST_P(CircpadRuntime, ClosingCircuitKeptOpenWhileAMachinePads) {
  struct row_t {
    const char *name;
    int reason;
    uint8_t purpose;
    time_t idle;
    bool kept;
  };
  const row_t rows[] = {
      {"finished", END_CIRC_REASON_FINISHED, 7, 10, true},
      {"none", END_CIRC_REASON_NONE, 8, 10, true},
      {"intro redundant", END_CIRC_REASON_IP_NOW_REDUNDANT, 7, 4295, true},
      {"protocol error", END_CIRC_REASON_VEKPROTOCOL, 7, 10, false},
      {"measuring timeout", END_CIRC_REASON_FINISHED, 14, 10, false},
      {"idle too long", END_CIRC_REASON_FINISHED, 7, 4296, false},
  };
  const circpad_machine_spec_t *client_ip = circpad_machine_list_get(true, 0);
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    origin_circuit_t *circ = new_origin(row.purpose);
    // This machine has manage_circ_lifetime set, which lets it hold its circuit open.
    circpad_machine_runtime_t *mi = run(&circ->base_, client_ip);
    // State 1 is where the machine is at work, neither waiting to start nor ended.
    mi->current_state = 1;
    mi->last_cell_time_sec = approx_time() - row.idle;
    log_capture logs;
    EXPECT_EQ(row.kept,
              circpad_marked_circuit_for_padding(&circ->base_, row.reason));
    // A kept circuit takes the padding purpose and is marked dirty from now; a refused one keeps
    // its purpose and its zero time, so the caller can go on closing it.
    EXPECT_EQ(row.kept ? CIRCUIT_PURPOSE_C_CIRCUIT_PADDING : row.purpose,
              circ->base_.purpose);
    EXPECT_EQ(row.kept ? approx_time() : 0, circ->base_.dirty_since);
  }
}

}  // namespace

// Both suite names are aliases of one fixture class, but googletest registers tests under the name
// as written, so each needs its own instantiation for its tests to run.
INSTANTIATE_TEST_SUITE_P(Vek1, CircpadRegistry,
                         ::testing::Values(kSchemes[0]),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });
// One value is passed, so each test of the suite runs once.
INSTANTIATE_TEST_SUITE_P(Vek1, CircpadRuntime,
                         ::testing::Values(kSchemes[0]),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });
