// Padding negotiation over the in-process relay road with the real timer
// wheel: the built-in pairs end to end, refusals, stop counters, and the
// circuits that get no machine.
#include <chrono>
#include <thread>

#include "core/or/circpad_fixture.h"
#include "quenlet/circpad_negotiation.h"

namespace {

// The body is built by length, not as a C string, because it holds zero bytes, for instance when
// the machine or counter is 0.
std::string negotiate_body(uint8_t command, uint8_t machine, uint32_t ctr) {
  circpad_negotiate_t *req = circpad_negotiate_new();
  circpad_negotiate_set_command(req, command);
  circpad_negotiate_set_machine_type(req, machine);
  circpad_negotiate_set_machine_ctr(req, ctr);
  uint8_t buf[16];
  const ssize_t len = circpad_negotiate_encode(buf, sizeof(buf), req);
  circpad_negotiate_free(req);
  return std::string(reinterpret_cast<char *>(buf), size_t(len));
}

// Makes the relay's side of the exchange by hand, so a test can give the client an answer that the
// relay in the fixture wouldn't send.
std::string negotiated_body(uint8_t command, uint8_t response,
                            uint8_t machine, uint32_t ctr) {
  circpad_negotiated_t *answer = circpad_negotiated_new();
  circpad_negotiated_set_command(answer, command);
  circpad_negotiated_set_response(answer, response);
  circpad_negotiated_set_machine_type(answer, machine);
  circpad_negotiated_set_machine_ctr(answer, ctr);
  uint8_t buf[16];
  const ssize_t len = circpad_negotiated_encode(buf, sizeof(buf), answer);
  circpad_negotiated_free(answer);
  return std::string(reinterpret_cast<char *>(buf), size_t(len));
}

// Unlike the tests on a fake clock, these wait in real time, so padding delays really elapse. The
// pump functions alternate between carrying cells and running timers, while negotiate_at_middle()
// hands a request straight to the relay's handler, whose answer still lands in the queue toward
// the client for answer_at_origin() to pick up.
class CircpadNegotiation : public Circpad {
 protected:
  // Carries cells and runs due timers until DONE; false after 5 s.
  bool pump_until(const std::function<bool()> &done) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      // Cells come before the check, so DONE sees what the last round of timers queued. It is also
      // asked before the deadline, so a condition met late still counts.
      run_network();
      if (done())
        return true;
      if (std::chrono::steady_clock::now() > end)
        return false;
      // Timers that are due may queue padding, which the next pass carries.
      event_base_loop(vek_libevent_get_base(), EVLOOP_NONBLOCK);
      // Lets real time pass for the pending delays without spinning.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Carries cells and runs timers for MSEC milliseconds.
  void pump_for(int msec) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(msec);
    // The predicate is the real time limit, so MSEC must stay under the 5 seconds after which
    // pump_until gives up.
    pump_until([&] { return std::chrono::steady_clock::now() > end; });
  }
  // The answers the middle relay queued toward the client.
  int middle_queued() const { return relays_[1]->p_chan_cells.n; }
  // The answer the origin got from the middle, parsed.
  circpad_negotiated_t *answer_at_origin() {
    // With true, the cells that reach the origin are kept in at_origin_ to be opened here.
    run_network(true);
    // A fatal ASSERT can't be used in a function that returns a value, so the empty case returns
    // null and callers must check for it.
    EXPECT_EQ(1u, at_origin_.size());
    if (at_origin_.empty())
      return nullptr;
    crypt_path_t *from = nullptr;
    // The opening also reports which hop the cell came from; the answer must be from the middle,
    // the one that was asked.
    const relay_msg_t msg = open_at_origin(&at_origin_[0], &from);
    at_origin_.clear();
    EXPECT_EQ(hop(1), from);
    EXPECT_EQ(RELAY_COMMAND_PADDING_NEGOTIATED, msg.command);
    // The parsed object passes to the caller, who frees it with circpad_negotiated_free.
    circpad_negotiated_t *answer = nullptr;
    EXPECT_EQ(8, circpad_negotiated_parse(&answer, msg.body, msg.length));
    return answer;
  }
  int negotiate_at_middle(uint8_t command, uint8_t machine, uint32_t ctr) {
    const std::string body = negotiate_body(command, machine, ctr);
    const relay_msg_t msg =
        relay_message_of(RELAY_COMMAND_PADDING_NEGOTIATE, 0, body);
    return circpad_handle_padding_negotiate(middle(), &msg);
  }
};

// Follows the pair through its whole life: the purpose change attaches the client machine and
// sends the START, the relay attaches its own machine and pads, and when its length runs out it
// sends a STOP that empties the client's slot too.
TEST_P(CircpadNegotiation, IntroPairPadsSevenToNineCellsThenStops) {
  padding_relay_entry relay(true);
  // Opened before the purpose change, because negotiation is logged during that call.
  log_capture logs;
  circuit_change_purpose(origin_base(), CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT);
  ASSERT_EQ(circpad_machine_list_get(true, 0),
            origin_base()->padding_machine[0]);
  const uint32_t id = origin_->global_identifier;
  EXPECT_TRUE(logs.has("Negotiating padding on circuit " +
                       std::to_string(id) + " (7), command 2, for ctr 1"));
  // The client's slot is emptied only when the relay's STOP arrives, so this waits for the whole
  // exchange, not just the padding.
  ASSERT_TRUE(pump_until(
      [&] { return origin_base()->padding_machine[0] == nullptr; }));
  // The full stop after the id keeps circuit 1 from matching a line about circuit 12.
  const int drops = logs.count("Got padding cell on origin circuit " +
                               std::to_string(id) + ".");
  EXPECT_GE(drops, 7);
  EXPECT_LE(drops, 9);
  // Every padding cell the relay's callback sent must have arrived, none lost and none doubled.
  EXPECT_EQ(drops, logs.count("Callback: Sending padding to circuit (1)"));
  EXPECT_TRUE(logs.has("Callback: Sending padding to circuit (1) "
                       "[length: 0]"));
  EXPECT_TRUE(logs.has("Registering machine relay_ip_circ to non-origin "
                       "circ (1)"));
  EXPECT_TRUE(logs.has("Received STOP command on PADDING_NEGOTIATED for "
                       "circuit " + std::to_string(id)));
  EXPECT_EQ(nullptr, origin_base()->padding_info[0]);
  EXPECT_EQ(nullptr, middle()->padding_machine[0]);
  EXPECT_EQ(nullptr, middle()->padding_info[0]);
  // One START raised each side's counter once, and the STOP leaves it there.
  EXPECT_EQ(1u, origin_base()->padding_machine_counter);
  EXPECT_EQ(1u, middle()->padding_machine_counter);
  // A STOP after a normal run isn't a refusal, so the circuit isn't barred from later machines.
  EXPECT_FALSE(origin_->padding_negotiation_failed);
}

// The machine must outlast the change to ACKED, and closing the circuit must then turn into a
// change of purpose that leaves both circuit and machine in place.
TEST_P(CircpadNegotiation, IntroCircuitClosedWhileMachinePadsIsKept) {
  padding_relay_entry relay(true);
  circuit_change_purpose(origin_base(), CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT);
  circuit_change_purpose(origin_base(), CIRCUIT_PURPOSE_C_INTRODUCE_ACKED);
  ASSERT_NE(nullptr, origin_base()->padding_info[0]);
  circuit_mark_for_close(origin_base(), END_CIRC_REASON_FINISHED);
  EXPECT_FALSE(origin_base()->marked_for_close);
  EXPECT_EQ(CIRCUIT_PURPOSE_C_CIRCUIT_PADDING, origin_base()->purpose);
  ASSERT_NE(nullptr, origin_base()->padding_info[0]);
  // Other messages on a circuit kept for padding are dropped.
  log_capture logs;
  const std::string x = "x";
  const relay_msg_t data = relay_message_of(RELAY_COMMAND_DATA, 1, x);
  // Even the last hop, with which the client would normally exchange data, isn't heard any more.
  EXPECT_EQ(0, circpad_check_received_cell(&data, origin_base(), hop(2)));
  EXPECT_TRUE(logs.has("that arrived in padding circuit  "));
}

TEST_P(CircpadNegotiation, RendezvousPairSendsOnePaddingCellEachWay) {
  padding_relay_entry relay(true);
  log_capture logs;
  circuit_change_purpose(origin_base(), CIRCUIT_PURPOSE_C_REND_READY);
  ASSERT_EQ(circpad_machine_list_get(true, 1),
            origin_base()->padding_machine[0]);
  auto at_origin = [&] {
    return logs.count("Got padding cell on origin circuit");
  };
  auto at_middle = [&] {
    return logs.count("Got padding cell on non-origin circuit");
  };
  // The lambdas return counts, so this waits until both ends have seen at least one cell.
  ASSERT_TRUE(pump_until([&] { return at_origin() && at_middle(); }));
  // Keeps going after the first cells, so that a second one in either direction would be counted
  // below.
  pump_for(30);
  EXPECT_EQ(1, at_origin());
  EXPECT_EQ(1, at_middle());
  EXPECT_TRUE(logs.has("Registering machine relay_rp_circ"));
  // This relay machine stays in its slot in the end state, where the introduction one is freed.
  EXPECT_EQ(CIRCPAD_STATE_END, middle()->padding_info[0]->current_state);
}

// Tries a refusal from both ends. The relay has only machines 0 and 1, so 7 gets an error that
// echoes the command, type and counter; the client is then given a refusal made by hand.
TEST_P(CircpadNegotiation, UnknownMachineIsRefusedAndEndsPadding) {
  padding_relay_entry relay(true);
  EXPECT_EQ(-1, negotiate_at_middle(CIRCPAD_COMMAND_START, 7, 3));
  EXPECT_EQ(nullptr, middle()->padding_info[0]);
  circpad_negotiated_t *answer = answer_at_origin();
  ASSERT_NE(nullptr, answer);
  EXPECT_EQ(CIRCPAD_COMMAND_START, circpad_negotiated_get_command(answer));
  EXPECT_EQ(CIRCPAD_RESPONSE_ERR, circpad_negotiated_get_response(answer));
  EXPECT_EQ(7, circpad_negotiated_get_machine_type(answer));
  EXPECT_EQ(3u, circpad_negotiated_get_machine_ctr(answer));
  circpad_negotiated_free(answer);

  // A client told so frees its machine and adds none again.
  circuit_change_purpose(origin_base(), CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT);
  ASSERT_NE(nullptr, origin_base()->padding_info[0]);
  // Counter 1 matches the first machine this client started, so the refusal is about the running
  // one.
  const std::string refusal =
      negotiated_body(CIRCPAD_COMMAND_START, CIRCPAD_RESPONSE_ERR, 0, 1);
  const relay_msg_t msg =
      relay_message_of(RELAY_COMMAND_PADDING_NEGOTIATED, 0, refusal);
  log_capture logs;
  // The same bytes are tried from two hops: hop 0 never got the request, so its answer must change
  // nothing, and only hop 1 can end the machine.
  EXPECT_EQ(-1, circpad_handle_padding_negotiated(origin_base(), &msg,
                                                  hop(0)));
  EXPECT_TRUE(logs.has("Padding negotiated cell from wrong hop"));
  ASSERT_NE(nullptr, origin_base()->padding_info[0]);
  EXPECT_EQ(0, circpad_handle_padding_negotiated(origin_base(), &msg,
                                                 hop(1)));
  EXPECT_TRUE(logs.has("Middle node did not accept our padding request"));
  EXPECT_EQ(nullptr, origin_base()->padding_info[0]);
  EXPECT_TRUE(origin_->padding_negotiation_failed);
  // The purpose still fits the machine, so it is the failure flag that keeps this event from
  // adding it again.
  circpad_machine_event_circ_built(origin_);
  EXPECT_EQ(nullptr, origin_base()->padding_info[0]);
}

// Each message is given to the side that shouldn't receive it, and then a broken one to the right
// side. All of them return -1, and neither side's queue grows.
TEST_P(CircpadNegotiation, NegotiateAtAnOriginIsRefusedUnanswered) {
  const std::string body = negotiate_body(CIRCPAD_COMMAND_START, 0, 1);
  const relay_msg_t msg =
      relay_message_of(RELAY_COMMAND_PADDING_NEGOTIATE, 0, body);
  log_capture logs;
  EXPECT_EQ(-1, circpad_handle_padding_negotiate(origin_base(), &msg));
  EXPECT_TRUE(logs.has("Padding negotiate cell unsupported at origin"));
  EXPECT_EQ(0, origin_base()->n_chan_cells.n);
  const relay_msg_t answer =
      relay_message_of(RELAY_COMMAND_PADDING_NEGOTIATED, 0, body);
  EXPECT_EQ(-1, circpad_handle_padding_negotiated(middle(), &answer,
                                                  nullptr));
  // One byte can't hold a command, a machine and a counter. The length is given so that the string
  // is exactly that byte.
  const std::string version_1("\x01", 1);
  const relay_msg_t bad =
      relay_message_of(RELAY_COMMAND_PADDING_NEGOTIATE, 0, version_1);
  EXPECT_EQ(-1, circpad_handle_padding_negotiate(middle(), &bad));
  EXPECT_TRUE(logs.has("Received malformed PADDING_NEGOTIATE cell"));
  EXPECT_EQ(0, middle_queued());
}

// A STOP takes effect only if its counter is 0 or the running 5. A lower one, such as 3, was meant
// for an earlier machine and is accepted without effect; 9 is ahead of anything started here and
// is an error.
TEST_P(CircpadNegotiation, StopCounters) {
  struct row_t {
    const char *name;
    uint32_t ctr;
    int result;
    bool freed;
    const char *message;
  };
  // The relay's machine runs with counter 5.
  const row_t rows[] = {
      {"counter 0 frees whatever runs", 0, 0, true,
       "Received STOP command for machine 0, ctr 0"},
      {"the running counter", 5, 0, true,
       "Received STOP command for machine 0, ctr 5"},
      {"a lower counter is an old machine", 3, 0, false,
       "Received STOP command for old machine 0, ctr 3"},
      {"a higher counter is unknown", 9, -1, false,
       "stop command for unknown machine."},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Starting adds one, so 4 gives the new machine counter 5. It is set again for each row
    // because the start before has raised it.
    middle()->padding_machine_counter = 4;
    ASSERT_EQ(0, negotiate_at_middle(CIRCPAD_COMMAND_START, 0, 0));
    ASSERT_EQ(5u, middle()->padding_info[0]->machine_ctr);
    // Taken after the START, which queued an answer of its own, so only the reply to the STOP is
    // counted below.
    const int queued = middle_queued();
    log_capture logs;
    EXPECT_EQ(row.result, negotiate_at_middle(CIRCPAD_COMMAND_STOP, 0,
                                              row.ctr));
    EXPECT_TRUE(logs.has(row.message));
    EXPECT_EQ(row.freed, middle()->padding_info[0] == nullptr);
    EXPECT_EQ(queued + (row.freed ? 1 : 0), middle_queued());
    if (row.ctr == 3) {
      EXPECT_TRUE(logs.has("Padding shutdown for wrong (old?) machine ctr: "
                           "3 vs 5"));
    }
    // Rows that refuse the STOP still have a machine here, and the next START needs an empty slot.
    circpad_circuit_free_all_machineinfos(middle());
    middle()->padding_machine[0] = nullptr;
  }
}

// A repeated START is answered like the first, giving two cells in the queue, but it neither
// restarts the machine nor raises the counter.
TEST_P(CircpadNegotiation, DoubleStartKeepsTheRunningMachine) {
  ASSERT_EQ(0, negotiate_at_middle(CIRCPAD_COMMAND_START, 0, 1));
  circpad_machine_runtime_t *mi = middle()->padding_info[0];
  log_capture logs;
  EXPECT_EQ(0, negotiate_at_middle(CIRCPAD_COMMAND_START, 0, 1));
  EXPECT_EQ(mi, middle()->padding_info[0]);
  EXPECT_EQ(1u, middle()->padding_machine_counter);
  EXPECT_TRUE(logs.has("already has a machine"));
  EXPECT_FALSE(logs.has("Bug"));
  EXPECT_EQ(2, middle_queued());
}

// Only a hop without the capability marks the circuit as failed. The options and the purpose leave
// the mark clear.
TEST_P(CircpadNegotiation, CircuitsThatGetNoMachine) {
  struct row_t {
    const char *name;
    bool supports;
    bool reduced, disabled;
    uint8_t purpose;
    bool failed;
  };
  const row_t rows[] = {
      {"hop without the capability", false, false, false, 7, true},
      {"reduced padding", true, true, false, 7, false},
      {"padding switched off", true, false, true, 7, false},
      {"general purpose", true, false, false, 5, false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    padding_relay_entry relay(row.supports);
    // Options outlast a pass, so both are written for every row.
    options_.get()->ReducedCircuitPadding = row.reduced;
    options_.get()->CircuitPadding = !row.disabled;
    origin_circuit_t *circ = new_origin(CIRCUIT_PURPOSE_C_GENERAL);
    // The new circuit borrows the fixture's hops instead of building its own.
    circ->cpath = origin_->cpath;
    circ->base_.state = CIRCUIT_STATE_OPEN;
    log_capture logs;
    // The circuit already has the general purpose, so setting it again would be no change; the
    // circuit-built event is the other way to have machines considered.
    if (row.purpose == CIRCUIT_PURPOSE_C_GENERAL)
      circpad_machine_event_circ_built(circ);
    else
      circuit_change_purpose(&circ->base_, row.purpose);
    EXPECT_EQ(nullptr, circ->base_.padding_info[0]);
    EXPECT_EQ(nullptr, circ->base_.padding_machine[0]);
    EXPECT_EQ(row.failed, bool(circ->padding_negotiation_failed));
    // Not only is the slot empty: no request was sent either.
    EXPECT_FALSE(logs.has("Negotiating padding"));
    // Handed back before teardown; otherwise two circuits would own, and free, the same hops.
    circ->cpath = nullptr;
  }
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Vek1, CircpadNegotiation,
                         ::testing::Values(kSchemes[0]),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });
