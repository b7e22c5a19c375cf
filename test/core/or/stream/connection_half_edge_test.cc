// Ending streams on a test circuit: the END bodies (MISC from clients,
// the refused address and TTL for exit policy), ending twice, and the
// half-closed records an origin circuit keeps: what late messages each
// allows, the deadline of flow-controlled streams, order, duplicates, and
// the memory they are counted for.
#include "core/or/relay_stream_fixture.h"

#include <cerrno>
#include <string>

#include "core/or/circuit/circuitstats.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/half_edge_st.h"
#include "core/or/reasons.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fixture for the tests below. Ending a client stream leaves a record in the origin circuit's
// half_streams, and the connection_half_edge_is_valid_* calls then ask that list whether a late
// message is allowed. Those calls also change the record: an accepted DATA, SENDME or CONNECTED
// uses up allowance where it is limited, and an accepted END or RESOLVED removes the record, so
// the order of checks in a test matters. The build timeout is shared by the whole process, so it
// is saved after the base set-up and put back before the base tear-down.
class HalfEdge : public RelayStreams {
 protected:
  void SetUp() override {
    RelayStreams::SetUp();
    saved_timeout_ms_ = get_circuit_build_times_mutable()->timeout_ms;
  }
  void TearDown() override {
    get_circuit_build_times_mutable()->timeout_ms = saved_timeout_ms_;
    RelayStreams::TearDown();
  }
  smartlist_t *half_streams() { return origin_->half_streams; }
  // Stream ids of the circuit's records, in list order.
  std::vector<uint16_t> recorded_ids() {
    std::vector<uint16_t> ids;
    if (half_streams())
      for (const half_edge_t *half :
           smartlist_items<const half_edge_t>(half_streams()))
        ids.push_back(half->stream_id);
    return ids;
  }
  // How many DATA messages for ID are accepted, up to LIMIT.
  int accepted_data(uint16_t id, int limit = 1000) {
    // Counts by spending: with windows, a record closed at deliver_window 480 gives 480 and then
    // refuses. A flow-controlled record has no count to run out, so LIMIT is what ends the loop,
    // and a result equal to LIMIT means no bound was met.
    int n = 0;
    while (n < limit && connection_half_edge_is_valid_data(half_streams(), id))
      ++n;
    return n;
  }

  double saved_timeout_ms_ = 0;
};

TEST_P(HalfEdge, EndBodies) {
  vek_addr_t v4, v6;
  vek_addr_parse(&v4, "192.0.2.1");
  vek_addr_parse(&v6, "2001:db8::1");
  struct row_t {
    const char *name;
    bool client;
    bool onion;
    uint8_t reason;
    const vek_addr_t *addr;
    Bytes body;
  };
  // Reason 4, the 16 address bytes, then the TTL as four bytes in network order: 300 = 1 * 256 +
  // 44, so 0, 0, 1, 44. The IPv4 row has the same layout with 4 address bytes.
  const Bytes v6_body = {4,    0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0,
                         0,    0,    0,    0,    0,    1, 0, 0, 1, 44};
  const row_t rows[] = {
      {"exit done", false, false, END_STREAM_REASON_DONE, nullptr, {6}},
      {"exit policy, IPv4", false, false, END_STREAM_REASON_EXITPOLICY, &v4,
       {4, 192, 0, 2, 1, 0, 0, 1, 44}},
      {"exit policy, IPv6", false, false, END_STREAM_REASON_EXITPOLICY, &v6,
       v6_body},
      {"exit policy, no address yet", false, false,
       END_STREAM_REASON_EXITPOLICY, nullptr, {4}},
      {"onion service exit policy", false, true, END_STREAM_REASON_EXITPOLICY,
       &v4, {4}},
      {"client: always MISC", true, false, END_STREAM_REASON_TIMEOUT, nullptr,
       {1}},
  };
  uint16_t id = 10;
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    edge_connection_t *stream =
        row.client ? client_stream(++id) : exit_stream(++id);
    // The onion row sets an address as well, so its one-byte body shows that the identifier alone
    // keeps address and TTL out of the END.
    if (row.onion) stream->hs_ident = fake_hs_ident();
    if (row.addr) stream->base_.addr = *row.addr;
    stream->answer_ttl = 300;
    EXPECT_EQ(0, connection_edge_end(stream, row.reason));
    // Reading takes the messages off the far end, so each row sees just its own END.
    const std::vector<seen_msg_t> seen =
        row.client ? messages_at_exit() : messages_at_origin();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(RELAY_COMMAND_END, seen[0].command);
    EXPECT_EQ(id, seen[0].stream_id);
    EXPECT_EQ(row.body, seen[0].body);
    // The stream keeps its own reason, not what it told the far end.
    EXPECT_EQ(row.reason, stream->end_reason);
    EXPECT_TRUE(stream->edge_has_sent_end);
  }
}

TEST_P(HalfEdge, SocketErrorsAndClosing) {
  edge_connection_t *reset = exit_stream(11);
  // The reason is derived from errno, so nothing that could overwrite it may come between this
  // line and the call.
  errno = ECONNRESET;
  EXPECT_EQ(0, connection_edge_end_errno(reset));
  edge_connection_t *closed = exit_stream(12);
  connection_edge_end_close(closed, END_STREAM_REASON_DONE);
  EXPECT_TRUE(closed->base_.marked_for_close);
  const std::vector<seen_msg_t> seen = messages_at_origin();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(Bytes{END_STREAM_REASON_CONNRESET}, seen[0].body);
  EXPECT_EQ(Bytes{END_STREAM_REASON_DONE}, seen[1].body);

  // Ending again sends nothing: one END per stream.
  log_capture logs;
  EXPECT_EQ(-1, connection_edge_end(reset, END_STREAM_REASON_MISC));
  EXPECT_TRUE(logs.has("(Harmless.) Calling connection_edge_end (reason 1) "
                       "on an already ended stream?"));
  // Both calls must be harmless: a stream already ended and closed sends no second END, and null
  // is accepted.
  connection_edge_end_close(closed, END_STREAM_REASON_DONE);
  connection_edge_end_close(nullptr, END_STREAM_REASON_DONE);
  EXPECT_TRUE(messages_at_origin().empty());
  EXPECT_EQ(END_STREAM_REASON_CONNRESET, reset->end_reason);

  // A stream without a circuit has nobody to tell.
  edge_connection_t *lone = exit_stream(13);
  lone->on_circuit = nullptr;
  // Takes the stream off the exit circuit's list too, so that the two sides agree. This works
  // because the newest stream is the head of the list.
  relays_[2]->n_streams = lone->next_stream;
  // Success here means only that the stream now counts as ended; no message goes out.
  EXPECT_EQ(0, connection_edge_end(lone, END_STREAM_REASON_DONE));
  EXPECT_TRUE(lone->edge_has_sent_end);
  EXPECT_TRUE(messages_at_origin().empty());
}

TEST_P(HalfEdge, LateMessagesWithWindows) {
  struct row_t {
    const char *name;
    uint8_t state;
    int package_window, deliver_window;
    int sendmes, data;
    bool connected;
  };
  // SENDMEs still owed are the spent part of the package window in steps of 50: (500 - 450) / 50 =
  // 1, and (500 - 0) / 50 = 10. DATA allowed is what was left of the deliver window, except that a
  // stream waiting for RESOLVED may get none.
  const row_t rows[] = {
      {"open, windows 450/480", AP_CONN_STATE_OPEN, 450, 480, 1, 480, false},
      {"fresh windows", AP_CONN_STATE_OPEN, 500, 500, 0, 500, false},
      {"package window spent", AP_CONN_STATE_OPEN, 0, 100, 10, 100, false},
      {"waiting for CONNECTED", AP_CONN_STATE_CONNECT_WAIT, 500, 500, 0, 500,
       true},
      {"waiting for RESOLVED", AP_CONN_STATE_RESOLVE_WAIT, 500, 500, 0, 0,
       false},
  };
  uint16_t id = 10;
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    edge_connection_t *stream = client_stream(++id);
    stream->base_.state = row.state;
    stream->package_window = row.package_window;
    stream->deliver_window = row.deliver_window;
    // The record is made here from the stream's state and windows, so they have to be set
    // beforehand.
    ASSERT_EQ(0, connection_edge_end(stream, END_STREAM_REASON_DONE));

    int sendmes = 0;
    while (connection_half_edge_is_valid_sendme(half_streams(), id)) ++sendmes;
    EXPECT_EQ(row.sendmes, sendmes);
    EXPECT_EQ(row.data, accepted_data(id));
    EXPECT_EQ(row.connected,
              connection_half_edge_is_valid_connected(half_streams(), id));
    // The first CONNECTED used up the allowance, so a second is refused even for the stream that
    // was waiting for one.
    EXPECT_FALSE(connection_half_edge_is_valid_connected(half_streams(), id));
    EXPECT_FALSE(connection_half_edges_waiting(origin_));
    // RESOLVED (like END) takes the record away; nothing is accepted after.
    EXPECT_TRUE(connection_half_edge_is_valid_resolved(half_streams(), id));
    EXPECT_FALSE(connection_half_edge_is_valid_end(half_streams(), id));
    EXPECT_FALSE(connection_half_edge_is_valid_resolved(half_streams(), id));
    EXPECT_EQ(0, accepted_data(id));
  }
  EXPECT_TRUE(recorded_ids().empty());
}

TEST_P(HalfEdge, EndRemovesTheRecordAndUnknownIdsGetNothing) {
  edge_connection_t *stream = client_stream(7);
  ASSERT_EQ(0, connection_edge_end(stream, END_STREAM_REASON_DONE));
  EXPECT_FALSE(connection_half_edge_is_valid_data(half_streams(), 8));
  // A circuit that has closed no stream may have no list at all; null is treated as an empty one.
  EXPECT_FALSE(connection_half_edge_is_valid_end(nullptr, 7));
  EXPECT_TRUE(connection_half_edge_is_valid_end(half_streams(), 7));
  EXPECT_FALSE(connection_half_edge_is_valid_end(half_streams(), 7));
  EXPECT_FALSE(connection_half_edge_is_valid_data(half_streams(), 7));
}

TEST_P(HalfEdge, RecordsStaySortedAndDuplicatesAreRefused) {
  // Measured as a difference, since the total is not tied to this circuit. Each record adds 32
  // bytes.
  const size_t before = half_streams_get_total_allocation();
  for (uint16_t id : {9, 3, 7, 12, 1}) {
    edge_connection_t *stream = client_stream(id);
    ASSERT_EQ(0, connection_edge_end(stream, END_STREAM_REASON_DONE));
  }
  EXPECT_EQ((std::vector<uint16_t>{1, 3, 7, 9, 12}), recorded_ids());
  EXPECT_EQ(before + 5 * 32, half_streams_get_total_allocation());

  // The same id closed again on this circuit: one record, one warning.
  log_capture logs;
  edge_connection_t *again = client_stream(7);
  // A window unlike the first stream's 500 tells the records apart: 500 DATA accepted below means
  // the first record stayed, while 3 would mean it was replaced. The END itself still succeeds.
  again->deliver_window = 3;
  ASSERT_EQ(0, connection_edge_end(again, END_STREAM_REASON_DONE));
  EXPECT_TRUE(logs.has("Duplicate stream close for stream 7 on circuit " +
                       std::to_string(origin_->global_identifier)));
  EXPECT_EQ(5u, recorded_ids().size());
  EXPECT_EQ(500, accepted_data(7));

  // Removing from the middle must keep the rest sorted and give back that record's 32 bytes.
  // Record 7 is still listed although its DATA allowance is now spent.
  EXPECT_TRUE(connection_half_edge_is_valid_end(half_streams(), 3));
  EXPECT_EQ((std::vector<uint16_t>{1, 7, 9, 12}), recorded_ids());
  EXPECT_EQ(before + 4 * 32, half_streams_get_total_allocation());
}

TEST_P(HalfEdge, FlowControlledStreamsWaitForADeadline) {
  get_circuit_build_times_mutable()->timeout_ms = 1500;
  control_client_side();
  struct row_t {
    const char *name;
    bool onion;
    uint64_t max_rtt_usec;
    int64_t wait_msec;
  };
  // The wait is the larger of the build timeout, doubled for onion services, and the longest RTT
  // seen: 2000000 usec is 2000 msec and beats 1500, while 1000000 usec is 1000 msec and does not.
  const row_t rows[] = {
      {"build timeout", false, 0, 1500},
      {"onion service: twice the timeout", true, 0, 3000},
      {"longer RTT seen", false, 2000000, 2000},
      {"shorter RTT seen", false, 1000000, 1500},
  };
  uint16_t id = 10;
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // The congestion control object is shared by all rows, so each sets its RTT anew, before the
    // stream ends.
    hop_cc_.max_rtt_usec = row.max_rtt_usec;
    edge_connection_t *stream = client_stream(++id);
    if (row.onion) stream->hs_ident = fake_hs_ident();
    stream->base_.state = AP_CONN_STATE_CONNECT_WAIT;
    ASSERT_EQ(0, connection_edge_end(stream, END_STREAM_REASON_DONE));

    // With flow control no stream-level SENDME is expected, so not even one is allowed.
    EXPECT_FALSE(connection_half_edge_is_valid_sendme(half_streams(), id));
    EXPECT_EQ(1000, accepted_data(id));
    EXPECT_TRUE(connection_half_edges_waiting(origin_));
    // The deadline is inclusive: DATA and CONNECTED still pass at exactly wait_msec after the
    // close, and DATA is refused one millisecond later.
    mono_test_clock::advance_msec(row.wait_msec);
    EXPECT_EQ(1000, accepted_data(id));
    EXPECT_TRUE(connection_half_edge_is_valid_connected(half_streams(), id));
    mono_test_clock::advance_msec(1);
    EXPECT_EQ(0, accepted_data(id));
    // Past its deadline the record no longer counts as waiting, yet it stays listed until an END
    // takes it away. Removing it here also keeps it from affecting the next row's check.
    EXPECT_FALSE(connection_half_edges_waiting(origin_));
    EXPECT_TRUE(connection_half_edge_is_valid_end(half_streams(), id));
  }
}

// Runs the suite for the first scheme only, whose name becomes the suffix of each test's name.
INSTANTIATE_TEST_SUITE_P(Classic, HalfEdge, ::testing::Values(kSchemes[0]),
                         [](const auto &info) { return info.param.name; });

}  // namespace
