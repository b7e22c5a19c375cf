// Circuit-level relay messages in the wrong place or shape, handed to the
// dispatcher directly, and TRUNCATE and TRUNCATED over the in-process
// three-hop road.
#include <cstring>
#include <string>

#include "core/or/circuit/onion.h"
#include "core/or/relay/relay_handle_internal.h"
#include "core/or/relay_road_fixture.h"

namespace {

// Holds a relay circuit and an origin circuit that are not joined to each other. Tests pass
// decoded messages straight to the dispatcher, so neither encryption nor a channel takes part.
class RelayHandle : public CircuitTest {
 protected:
  void SetUp() override {
    CircuitTest::SetUp();
    relay_ = new_relay();
    origin_ = new_origin();
    extend_info_t *ei = extend_info_new("hop", nullptr, nullptr, nullptr,
                                        nullptr, 0, nullptr);
    // One hop without keys is enough: the tests pass it as the layer a message came from, and
    // nothing is decrypted.
    cpath_append_hop(&origin_->cpath, ei);
    extend_info_free(ei);
  }

  static relay_msg_t message(uint8_t command, uint16_t stream, bool early,
                             const std::string &body) {
    relay_msg_t msg{};
    msg.command = command;
    msg.stream_id = stream;
    msg.is_relay_early = early;
    msg.length = uint16_t(body.size());
    msg.body = reinterpret_cast<const uint8_t *>(body.data());
    return msg;
  }

  // Refusals are logged once an hour: each call moves the clock past that.
  static void past_the_refusal_log_limit() {
    // Static, so the time keeps growing across tests in one process. Starting again from a fixed
    // time could land inside the hour of an earlier refusal.
    static time_t later = approx_time();
    later += 2 * 3600;
    update_approx_time(later);
  }

  log_capture logs_;
  or_circuit_t *relay_ = nullptr;
  origin_circuit_t *origin_ = nullptr;
};

// Messages that are dropped or refused where they arrive; only the
// undecodable EXTENDED2 closes its circuit.
TEST_F(RelayHandle, CircuitCommandsInTheWrongPlace) {
  struct place_case_t {
    const char *name;
    uint8_t command;
    uint16_t stream;
    bool early;
    // Picks both the circuit and the layer argument: the origin gets its first hop, a relay gets
    // null.
    bool at_origin;
    std::string body;
    // Zero means the message was dropped and the circuit lives on; a negated reason tells the
    // caller to close it.
    int result;
    // Null means that the log is not checked, not that it must be empty.
    const char *log;
    uint64_t refused;  // how many more EXTENDs count as refused
  };
  // The first case is sent as RELAY_EARLY, so the stream ID is the one thing wrong with it and the
  // refusal counter must not move. Bodies with zero bytes use explicit lengths, since a plain
  // literal would end at the first zero.
  const place_case_t cases[] = {
      {"EXTEND2 on a stream", RELAY_COMMAND_EXTEND2, kStream, true, false,
       "x", 0, "'extend' cell received for non-zero stream. Dropping.", 0},
      {"EXTEND2 in a RELAY cell", RELAY_COMMAND_EXTEND2, 0, false, false, "x",
       0, "EXTEND cell received, but not via RELAY_EARLY. Dropping.", 1},
      {"EXTENDED2 at a relay", RELAY_COMMAND_EXTENDED2, 0, false, false,
       std::string(2, '\0'), 0,
       "'extended' unsupported at non-origin. Dropping.", 0},
      {"undecodable EXTENDED2", RELAY_COMMAND_EXTENDED2, 0, false, true,
       std::string("\xff\xff", 2), -END_CIRC_REASON_VEKPROTOCOL,
       "Can't parse EXTENDED cell; killing circuit.", 0},
      {"TRUNCATE at the origin", RELAY_COMMAND_TRUNCATE, 0, false, true,
       std::string(1, '\x07'), 0,
       "'truncate' unsupported at origin. Dropping.", 0},
      {"TRUNCATED at a relay", RELAY_COMMAND_TRUNCATED, 0, false, false,
       std::string(1, '\x03'), 0,
       "'truncated' unsupported at non-origin. Dropping.", 0},
      {"empty TRUNCATED", RELAY_COMMAND_TRUNCATED, 0, false, true, "",
       -END_CIRC_REASON_VEKPROTOCOL, nullptr, 0},
  };
  for (const place_case_t &c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    // Without this the refusal in the second case could be held back by the hourly limit, and its
    // log check would fail.
    past_the_refusal_log_limit();
    const relay_extend_counts_t before = relay_extend_counts();
    const relay_msg_t msg = message(c.command, c.stream, c.early, c.body);
    circuit_t *circ = c.at_origin ? &origin_->base_ : &relay_->base_;
    EXPECT_EQ(c.result, connection_edge_process_ordered_relay_cell(
                            &msg, circ, nullptr,
                            c.at_origin ? origin_->cpath : nullptr));
    if (c.log) {
      EXPECT_TRUE(logs_.has(c.log));
    }
    // Holds for the negative results too: the dispatcher returns the reason but does not mark the
    // circuit itself. That lets the later cases use the same circuits again.
    EXPECT_FALSE(circ->marked_for_close);
    EXPECT_EQ(before.refused_not_early + c.refused,
              relay_extend_counts().refused_not_early);
  }
}

// Sends one EXTEND2 that is dropped for its stream and two that did not come by RELAY_EARLY. All
// three count as seen and two as refused, but only the first refusal is logged.
TEST_F(RelayHandle, RefusedExtendReportsItsShareOncePerHour) {
  past_the_refusal_log_limit();
  const relay_extend_counts_t before = relay_extend_counts();
  const relay_msg_t late = message(RELAY_COMMAND_EXTEND2, 0, false, "x");
  const relay_msg_t early = message(RELAY_COMMAND_EXTEND2, 7, true, "x");
  // Goes first so that the share has something to be a share of: it raises the seen count without
  // raising the refused one.
  EXPECT_EQ(0, connection_edge_process_ordered_relay_cell(
                   &early, &relay_->base_, nullptr, nullptr));
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(0, connection_edge_process_ordered_relay_cell(
                     &late, &relay_->base_, nullptr, nullptr));
  const relay_extend_counts_t after = relay_extend_counts();
  EXPECT_EQ(before.seen + 3, after.seen);
  EXPECT_EQ(before.refused_not_early + 2, after.refused_not_early);
  char share[64];
  // The share as it stood at the first refusal, with one more refused and two more seen. From zero
  // counts that is 1 / 2, or 50.00%; adding the earlier counts keeps the test independent of what
  // ran before it.
  snprintf(share, sizeof(share),
           "  (We have dropped %.02f%% of all EXTEND cells for this reason)",
           100.0 * double(before.refused_not_early + 1) /
               double(before.seen + 2));
  // The second refusal falls within the same hour and stays silent, so the text appears once.
  EXPECT_EQ(1, logs_.count(share));
  EXPECT_EQ(1, logs_.count("not via RELAY_EARLY"));
  EXPECT_FALSE(relay_->base_.marked_for_close);
}

// In RELAY_EARLY the request reaches the extension itself, which refuses
// this undecodable one and closes the circuit.
TEST_F(RelayHandle, ExtendInRelayEarlyReachesTheExtension) {
  const relay_msg_t early = message(RELAY_COMMAND_EXTEND2, 0, true, "x");
  const int r = connection_edge_process_ordered_relay_cell(
      &early, &relay_->base_, nullptr, nullptr);
  // Only the sign is checked: a negative result asks for the circuit to be closed, while the
  // refusal for a missing RELAY_EARLY would have returned 0.
  EXPECT_LT(r, 0);
  EXPECT_FALSE(logs_.has("not via RELAY_EARLY"));
}

// The relay tears down the circuit beyond it and says so.
TEST_P(RelayRoad, TruncateAtAMiddleRelayDestroysBeyondAndAnswers) {
  const char reason = 7;
  ASSERT_EQ(0, relay_send_command_from_edge(0, &origin_->base_,
                                            RELAY_COMMAND_TRUNCATE, &reason,
                                            1, hop(1)));
  // Moves the cell by hand over the first two links, to relay 0 and then relay 1. Running the
  // whole network would also deliver the DESTROY on the third link before it could be inspected.
  for (int i = 0; i < 2; ++i) {
    channel_flush_from_first_active_circuit(up_[i], 10);
    // Copied before the pop, which destroys the queued cell.
    cell_t cell = wire()[up_[i]].front();
    wire()[up_[i]].pop_front();
    command_process_cell(down_[i], &cell);
  }
  EXPECT_EQ(nullptr, relays_[1]->base_.n_chan);
  EXPECT_FALSE(relays_[1]->base_.marked_for_close);
  EXPECT_EQ(CIRCUIT_STATE_OPEN, relays_[1]->base_.state);

  // The middle relay has queued its DESTROY for the next link; flushing puts it on the wire.
  channel_flush_from_first_active_circuit(up_[2], 10);
  ASSERT_EQ(1u, wire()[up_[2]].size());
  const cell_t destroy = wire()[up_[2]].front();
  // Emptied so that the run below does not deliver the DESTROY to the last relay.
  wire()[up_[2]].clear();
  EXPECT_EQ(CELL_DESTROY, destroy.command);
  EXPECT_EQ(102u, destroy.circ_id);
  // The DESTROY passes on the 7 given in the TRUNCATE, while the answer to the origin carries
  // REQUESTED instead.
  EXPECT_EQ(reason, destroy.payload[0]);

  run_network(true);
  ASSERT_EQ(1u, at_origin_.size());
  crypt_path_t *from = nullptr;
  const relay_msg_t msg = open_at_origin(&at_origin_[0], &from);
  // The layer that decrypts the answer shows that the middle relay itself sent it.
  EXPECT_EQ(hop(1), from);
  EXPECT_EQ(RELAY_COMMAND_TRUNCATED, msg.command);
  EXPECT_EQ(0, msg.stream_id);
  ASSERT_EQ(1, msg.length);
  EXPECT_EQ(END_CIRC_REASON_REQUESTED, msg.body[0]);
}

// The last relay was still waiting for a channel to a next hop: the wait
// is abandoned and the circuit stays open.
TEST_P(RelayRoad, TruncateWhileConnectingForgetsTheNextHop) {
  circuit_t *last = &relays_[2]->base_;
  // Builds the waiting state by hand: a next hop and a stored create cell, but no channel yet. All
  // three parts, with the state set below, must be undone by the TRUNCATE.
  last->n_hop = extend_info_new("next", nullptr, nullptr, nullptr, nullptr,
                                0, nullptr);
  last->n_chan_create_cell = vek_new_zero<create_cell_t>();
  circuit_set_state(last, CIRCUIT_STATE_CHAN_WAIT);
  log_capture logs;
  const char reason = 7;
  ASSERT_EQ(0, relay_send_command_from_edge(0, &origin_->base_,
                                            RELAY_COMMAND_TRUNCATE, &reason,
                                            1, hop(2)));
  run_network(true);
  EXPECT_EQ(nullptr, last->n_hop);
  EXPECT_EQ(nullptr, last->n_chan_create_cell);
  EXPECT_EQ(CIRCUIT_STATE_OPEN, last->state);
  EXPECT_FALSE(last->marked_for_close);
  // The next hop must be dropped without the circuit ever looking as if it had both a channel and
  // a pending hop.
  EXPECT_FALSE(logs.has("n_chan and n_hop set on the same circuit!"));
  ASSERT_EQ(1u, at_origin_.size());
  crypt_path_t *from = nullptr;
  const relay_msg_t msg = open_at_origin(&at_origin_[0], &from);
  EXPECT_EQ(hop(2), from);
  EXPECT_EQ(RELAY_COMMAND_TRUNCATED, msg.command);
}

// A TRUNCATE without its reason byte is not answered with a default reason; the middle relay
// closes the whole circuit.
TEST_P(RelayRoad, EmptyTruncateWithANextHopClosesTheCircuit) {
  ASSERT_EQ(0, relay_send_command_from_edge(0, &origin_->base_,
                                            RELAY_COMMAND_TRUNCATE, "", 0,
                                            hop(1)));
  run_network(true);
  EXPECT_TRUE(relays_[1]->base_.marked_for_close);
  // The channel to the next hop is still attached, so the relay did not begin the partial teardown
  // before it gave up.
  EXPECT_EQ(up_[2], relays_[1]->base_.n_chan);
}

TEST_P(RelayRoad, TruncatedClosesTheOrigin) {
  const char reason = END_CIRC_REASON_REQUESTED;
  // A relay sends towards the origin with its own circuit's crypto, so no layer is named; the
  // origin's sends above must name the target hop.
  ASSERT_EQ(0, relay_send_command_from_edge(0, &relays_[1]->base_,
                                            RELAY_COMMAND_TRUNCATED, &reason,
                                            1, nullptr));
  // Run without the argument used above, because this test needs the origin to act on the message
  // instead of reading it from at_origin_.
  run_network();
  EXPECT_TRUE(origin_->base_.marked_for_close);
}

}  // namespace
