// Sending on the relay-cell road, once in each relay-crypto scheme: the
// RELAY_EARLY budget, body limits, and stream input packaged into DATA
// cells of the right sizes under the random-padding countdown.
#include "core/or/relay_road_fixture.h"

#include <string>

#include "core/mainloop/connection.h"
#include "core/or/conn_type.h"
#include "core/or/stream/edge_connection_st.h"
#include "lib/buf/buffers.h"

namespace {

// Checks what is put into relay cells on the way out: which cell command is chosen, how long a
// body may be and how stream input is cut up. Tests at the origin send with send_to_hop and read
// the commands off the first channel with sent_commands. Tests at the last relay fill a stream
// with exit_stream, package its input, and let lengths_at_origin run the network and open what
// arrived. Expected sizes follow from max_data, because the cell format decides how much one cell
// holds.
class RelaySend : public RelayRoad {
 protected:
  void TearDown() override {
    if (stream_) {
      // The circuit lets go of the stream before it is freed and before the base class tears the
      // circuits down, so n_streams never dangles.
      relays_[2]->n_streams = nullptr;
      connection_t *conn = &stream_->base_;
      connection_free(conn);
    }
    RelayRoad::TearDown();
  }
  // The commands of the cells the origin wrote toward its first hop.
  std::vector<uint8_t> sent_commands() {
    // Flushing records the queued cells on the wire without handing them to the first relay. The
    // record is emptied before returning, so a call reports just the cells sent since the last
    // one.
    channel_flush_from_first_active_circuit(up_[0], 1000);
    std::vector<uint8_t> commands;
    for (const cell_t &cell : wire()[up_[0]]) commands.push_back(cell.command);
    wire()[up_[0]].clear();
    return commands;
  }
  // An exit stream on the last relay with LEN bytes of input.
  edge_connection_t *exit_stream(size_t len) {
    // Built by hand without a socket: the input goes straight into inbuf, as if the server had
    // sent it. stream_ keeps a single stream for TearDown, so call this once per test.
    stream_ = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
    stream_->on_circuit = &relays_[2]->base_;
    stream_->stream_id = kStream;
    stream_->package_window = 500;
    relays_[2]->n_streams = stream_;
    const std::string input(len, 'i');
    buf_add(stream_->base_.inbuf, input.data(), input.size());
    return stream_;
  }
  // The body lengths of the DATA cells that reached the origin.
  std::vector<size_t> lengths_at_origin() {
    run_network(true);
    std::vector<size_t> lengths;
    for (cell_t &cell : at_origin_) {
      crypt_path_t *from = nullptr;
      const relay_msg_t msg = open_at_origin(&cell, &from);
      EXPECT_EQ(hop(2), from);
      EXPECT_EQ(RELAY_COMMAND_DATA, msg.command);
      lengths.push_back(msg.length);
    }
    at_origin_.clear();
    return lengths;
  }
  size_t max_data() const {
    return GetParam().format == RELAY_CELL_FORMAT_CLASSIC ? 498 : 488;
  }

  edge_connection_t *stream_ = nullptr;
};

TEST_P(RelaySend, RelayEarlyBudget) {
  origin_->relay_early_left = 8;
  origin_->relay_early_cells_sent = 0;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(0, send_to_hop(2, RELAY_COMMAND_DATA, 5));
  EXPECT_EQ(std::vector<uint8_t>(8, CELL_RELAY_EARLY), sent_commands());
  EXPECT_EQ(0u, origin_->relay_early_left);

  log_capture logs;
  // With the budget at 0 the EXTEND2 still goes out, but as a plain RELAY cell, and the warning
  // lists the eight DATA commands that used the budget up.
  ASSERT_EQ(0, send_to_hop(2, RELAY_COMMAND_EXTEND2, 30, 0));
  EXPECT_EQ(std::vector<uint8_t>{CELL_RELAY}, sent_commands());
  EXPECT_TRUE(logs.has(
      LOG_WARN,
      "Uh-oh.  We're sending a RELAY_COMMAND_EXTEND cell, but we have run out "
      "of RELAY_EARLY cells on that circuit. Commands sent before: "
      "DATA,DATA,DATA,DATA,DATA,DATA,DATA,DATA"));

  // The first hop gets RELAY_EARLY only for extensions.
  origin_->relay_early_left = 3;
  // DATA to the first hop leaves the budget at 3; the EXTEND2 takes one, giving the 2 checked
  // below.
  ASSERT_EQ(0, send_to_hop(0, RELAY_COMMAND_DATA, 5));
  ASSERT_EQ(0, send_to_hop(0, RELAY_COMMAND_EXTEND2, 30, 0));
  EXPECT_EQ((std::vector<uint8_t>{CELL_RELAY, CELL_RELAY_EARLY}),
            sent_commands());
  EXPECT_EQ(2u, origin_->relay_early_left);
  EXPECT_FALSE(origin_->base_.marked_for_close);
}

TEST_P(RelaySend, BodyTooLongForTheHopClosesWithInternal) {
  log_capture logs;
  ASSERT_EQ(0, send_to_hop(1, RELAY_COMMAND_DATA, max_data()));
  // In the classic format 498 bytes fit and 499 do not; in the other, 488 and 489. The oversized
  // message costs the whole circuit.
  EXPECT_EQ(-1, send_to_hop(1, RELAY_COMMAND_DATA, max_data() + 1));
  EXPECT_TRUE(origin_->base_.marked_for_close);
  EXPECT_EQ(END_CIRC_REASON_INTERNAL, origin_->base_.mark_orig_reason);
  const std::string text = "Tried to send a command 2 of length " +
                           std::to_string(max_data() + 1) + " in a v" +
                           std::to_string(int(GetParam().format)) + " cell";
  EXPECT_TRUE(logs.has(text));
  // A closed circuit sends nothing more.
  EXPECT_EQ(-1, send_to_hop(1, RELAY_COMMAND_DATA, 5));
}

TEST_P(RelaySend, ARelaySendsBackwardOnly) {
  std::string body(3, 'e');
  ASSERT_EQ(0, relay_send_command_from_edge(kStream, &relays_[1]->base_,
                                            RELAY_COMMAND_END, body.data(),
                                            body.size(), nullptr));
  cell_t cell{};
  log_capture logs;
  // A cell packaged in the wrong direction is dropped with result 0, not an error. The last two
  // arguments name the caller and show up in the warning as here:7.
  EXPECT_EQ(0, circuit_package_relay_cell(&cell, &relays_[1]->base_,
                                          CELL_DIRECTION_OUT, nullptr, 0,
                                          "here", 7));
  EXPECT_TRUE(logs.has("outgoing relay cell sent from here:7 on non-origin "
                       "circ. Dropping."));
  EXPECT_EQ(0, circuit_package_relay_cell(&cell, &origin_->base_,
                                          CELL_DIRECTION_IN, nullptr, 0,
                                          "here", 8));
  EXPECT_TRUE(logs.has("incoming relay cell at origin circuit. Dropping."));
}

TEST_P(RelaySend, PackagingSizes) {
  circuit_t *circ = &relays_[2]->base_;
  const size_t max = max_data();
  circ->sendme_randomness_countdown = 60;
  circ->have_sent_sufficiently_random_cell = 0;
  edge_connection_t *conn = exit_stream(1000);
  ASSERT_EQ(0, connection_edge_package_raw_inbuf(conn, 1, nullptr));
  // The 1000 bytes become 498, 498 and 4 in the classic format, else 488, 488 and 24. Three cells
  // take the window from 500 to 497 and the countdown from 60 to 57.
  EXPECT_EQ((std::vector<size_t>{max, max, 1000 - 2 * max}),
            lengths_at_origin());
  EXPECT_EQ(497, conn->package_window);
  EXPECT_EQ(57, circ->sendme_randomness_countdown);
  EXPECT_TRUE(circ->have_sent_sufficiently_random_cell);  // the short one

  // The countdown ran out with no short cell since: room for padding.
  circ->sendme_randomness_countdown = 0;
  circ->have_sent_sufficiently_random_cell = 0;
  buf_add(conn->base_.inbuf, std::string(1000, 'j').data(), 1000);
  int max_cells = 1;
  // With the countdown at 0 and the flag clear, the cell is held 20 bytes under the maximum: 478
  // or 468. max_cells stops the packaging after that one cell. The countdown is then set anew at
  // random, so only its range can be checked.
  ASSERT_EQ(0, connection_edge_package_raw_inbuf(conn, 1, &max_cells));
  EXPECT_EQ(std::vector<size_t>{max - 20}, lengths_at_origin());
  EXPECT_EQ(0, max_cells);
  EXPECT_GE(circ->sendme_randomness_countdown, 49);
  EXPECT_LE(circ->sendme_randomness_countdown, 98);
  EXPECT_FALSE(circ->have_sent_sufficiently_random_cell);
}

TEST_P(RelaySend, ShortEnoughCellsMarkTheCircuitRandom) {
  circuit_t *circ = &relays_[2]->base_;
  const size_t max = max_data();
  // The boundary is 20 spare bytes: 478 against 479 in the classic format, 468 against 469 in the
  // other.
  struct row_t {
    const char *name;
    size_t waiting;
    bool random;
  } rows[] = {{"max - 20", max - 20, true}, {"max - 19", max - 19, false}};
  edge_connection_t *conn = exit_stream(0);
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // A countdown far from 0 keeps the forced short cell out, so the waiting length alone decides
    // the flag.
    circ->sendme_randomness_countdown = 60;
    circ->have_sent_sufficiently_random_cell = 0;
    buf_add(conn->base_.inbuf, std::string(row.waiting, 'k').data(),
            row.waiting);
    ASSERT_EQ(0, connection_edge_package_raw_inbuf(conn, 1, nullptr));
    EXPECT_EQ(std::vector<size_t>{row.waiting}, lengths_at_origin());
    EXPECT_EQ(row.random, bool(circ->have_sent_sufficiently_random_cell));
  }
}

TEST_P(RelaySend, NoPartialCellWithoutPackagePartial) {
  edge_connection_t *conn = exit_stream(100);
  // 100 bytes do not fill a cell, and with 0 here they wait in inbuf without an error.
  ASSERT_EQ(0, connection_edge_package_raw_inbuf(conn, 0, nullptr));
  EXPECT_TRUE(lengths_at_origin().empty());
  EXPECT_EQ(100u, buf_datalen(conn->base_.inbuf));
  EXPECT_EQ(500, conn->package_window);
}

TEST_P(RelaySend, StreamWithoutCircuitCannotAttach) {
  edge_connection_t *conn = exit_stream(10);
  conn->on_circuit = nullptr;
  EXPECT_EQ(-1, connection_edge_package_raw_inbuf(conn, 1, nullptr));
  EXPECT_EQ(END_STREAM_REASON_CANT_ATTACH, conn->end_reason);
}

// A derived fixture is a suite of its own: RelayRoad's instantiation does not cover it, and
// without this one its tests would not run.
INSTANTIATE_TEST_SUITE_P(Schemes, RelaySend, ::testing::ValuesIn(kSchemes),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
