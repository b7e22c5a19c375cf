// Stream flow control on streams of a test circuit. The delivering side:
// the XOFF grace period, XON once the output drained (through a real
// socket write), advisory XONs at the rate-change band, drain-rate
// measurement in kilobytes per second, the limits by stream kind. The
// reading side: what XON rates do to the read bucket, suspicious XOFFs
// and XONs still obeyed, refusals, the counter scaling.
#include "core/or/relay_stream_fixture.h"

#include <cstdint>
#include <string>

#include "core/or/flow/sendme.h"
#include "core/or/relay/relay_msg_st.h"
#include "lib/buf/buffers.h"
#include "support/log_capture.h"

namespace {

// The default XOFF limit of every stream kind: 500 cells of 488 bytes.
constexpr size_t kXoffLimit = 500 * 488;
// The default drain amount between rate updates: 500 cells of 498 bytes.
constexpr uint32_t kXonRateBytes = 500 * 498;

class FlowControl : public RelayStreams {
 protected:
  // A DATA message for STREAM arrived and its body was queued for the
  // socket.
  static void data_arrived(edge_connection_t *stream) {
    ASSERT_EQ(0, flow_control_decide_xoff(stream));
  }
  // The commands that reached the origin, with their bodies.
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> sent() {
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
    for (const seen_msg_t &m : messages_at_origin()) {
      EXPECT_EQ(kStream, m.stream_id);
      out.emplace_back(m.command, m.body);
    }
    return out;
  }
  static relay_msg_t xon_msg(const std::vector<uint8_t> &body) {
    relay_msg_t msg{};
    msg.command = RELAY_COMMAND_XON;
    msg.stream_id = kStream;
    msg.length = uint16_t(body.size());
    msg.body = body.data();
    return msg;
  }
  static std::vector<uint8_t> xon_body(uint32_t kbps) {
    return {0, uint8_t(kbps >> 24), uint8_t(kbps >> 16), uint8_t(kbps >> 8),
            uint8_t(kbps)};
  }
};

using Bytes = std::vector<uint8_t>;

TEST_P(FlowControl, XoffOnlyAfterTheGracePeriod) {
  control_exit_side();
  edge_connection_t *stream = exit_stream();
  stream->ewma_drain_rate = 700;
  const uint64_t xoffs_before = cc_stats_flow_num_xoff_sent;

  // At the limit nothing starts.
  queue_output(stream, kXoffLimit);
  data_arrived(stream);
  EXPECT_EQ(0u, stream->xoff_grace_period_start_usec);
  // One byte above: the grace period runs; 5000 us are not past it.
  queue_output(stream, 1);
  data_arrived(stream);
  EXPECT_NE(0u, stream->xoff_grace_period_start_usec);
  mono_test_clock::advance_msec(5);
  data_arrived(stream);
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(stream->xoff_sent);

  mono_test_clock::advance_msec(1);
  data_arrived(stream);
  EXPECT_EQ((std::vector<std::pair<uint8_t, Bytes>>{
                {RELAY_COMMAND_XOFF, Bytes{0}}}),
            sent());
  EXPECT_TRUE(stream->xoff_sent);
  EXPECT_EQ(0u, stream->ewma_drain_rate);
  EXPECT_EQ(xoffs_before + 1, cc_stats_flow_num_xoff_sent);
  EXPECT_GT(cc_stats_flow_xoff_outbuf_ma, 0);

  // More data while the XOFF stands sends nothing more.
  mono_test_clock::advance_msec(10);
  data_arrived(stream);
  data_arrived(stream);
  EXPECT_TRUE(sent().empty());
}

TEST_P(FlowControl, BufferBackUnderTheLimitRestartsTheGracePeriod) {
  control_exit_side();
  edge_connection_t *stream = exit_stream();
  queue_output(stream, kXoffLimit + 1);
  data_arrived(stream);
  mono_test_clock::advance_msec(4);
  buf_drain(stream->base_.outbuf, 1);
  data_arrived(stream);
  EXPECT_EQ(0u, stream->xoff_grace_period_start_usec);
  queue_output(stream, 1);
  data_arrived(stream);
  mono_test_clock::advance_msec(4);
  data_arrived(stream);
  EXPECT_TRUE(sent().empty());
}

TEST_P(FlowControl, LimitsByStreamKind) {
  // Exits stop a client at "cc_xoff_exit" cells, clients and both ends of
  // onion-service streams stop their peer at "cc_xoff_client" cells.
  networkstatus_set_param_for_testing("cc_xoff_exit", 1);
  networkstatus_set_param_for_testing("cc_xoff_client", 2);
  flow_control_new_consensus_params(nullptr);
  control_exit_side();
  control_client_side();
  struct row_t {
    const char *name;
    bool client, onion;
    size_t limit;
  };
  const row_t rows[] = {
      {"exit", false, false, 488},
      {"onion service exit", false, true, 976},
      {"client", true, false, 976},
      {"onion service client", true, true, 976},
  };
  uint16_t id = 10;
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    edge_connection_t *stream = row.client ? client_stream(++id)
                                           : exit_stream(++id);
    if (row.onion) stream->hs_ident = fake_hs_ident();
    queue_output(stream, row.limit);
    data_arrived(stream);
    EXPECT_EQ(0u, stream->xoff_grace_period_start_usec);
    queue_output(stream, 1);
    data_arrived(stream);
    EXPECT_NE(0u, stream->xoff_grace_period_start_usec);
  }
}

TEST_P(FlowControl, XonAsSoonAsAWriteEmptiesTheBuffer) {
  networkstatus_set_param_for_testing("cc_xoff_exit", 2);
  flow_control_new_consensus_params(nullptr);
  control_exit_side();
  edge_connection_t *stream = exit_stream();
  queue_output(stream, 3000);
  data_arrived(stream);
  mono_test_clock::advance_msec(6);
  data_arrived(stream);
  ASSERT_TRUE(stream->xoff_sent);
  sent();
  const uint64_t xons_before = cc_stats_flow_num_xon_sent;

  // A partial drain keeps the XOFF.
  flow_control_decide_xon(stream, 0);
  EXPECT_TRUE(sent().empty());
  // The socket takes everything: the write itself sends the XON.
  stream->ewma_drain_rate = 1234;
  ASSERT_EQ(0, connection_handle_write(&stream->base_, 1));
  EXPECT_EQ(0u, connection_get_outbuf_len(&stream->base_));
  EXPECT_EQ((std::vector<std::pair<uint8_t, Bytes>>{
                {RELAY_COMMAND_XON, xon_body(1234)}}),
            sent());
  EXPECT_FALSE(stream->xoff_sent);
  EXPECT_EQ(1234u, stream->ewma_rate_last_sent);
  EXPECT_EQ(xons_before + 1, cc_stats_flow_num_xon_sent);
}

TEST_P(FlowControl, AdvisoryXonOutsideTheChangeBand) {
  // Last advertised 1000 with the default 25 %: the band is 750..1250.
  control_exit_side();
  struct row_t {
    const char *name;
    uint32_t smoothed;
    bool xon;
  };
  const row_t rows[] = {
      {"above the band", 1251, true},
      {"top of the band", 1250, false},
      {"bottom of the band", 750, false},
      {"below the band", 749, true},
  };
  uint16_t id = 10;
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    edge_connection_t *stream = exit_stream(++id);
    queue_output(stream, 100);
    stream->ewma_rate_last_sent = 1000;
    stream->ewma_drain_rate = row.smoothed;
    flow_control_decide_xon(stream, 10);
    const auto seen = messages_at_origin();
    ASSERT_EQ(row.xon ? 1u : 0u, seen.size());
    if (row.xon) {
      EXPECT_EQ(RELAY_COMMAND_XON, seen[0].command);
      EXPECT_EQ(xon_body(row.smoothed), seen[0].body);
    }
    EXPECT_EQ(row.xon ? row.smoothed : 1000u, stream->ewma_rate_last_sent);
  }
}

TEST_P(FlowControl, DrainRateInKilobytesPerSecond) {
  control_exit_side();
  edge_connection_t *stream = exit_stream();
  queue_output(stream, 100);
  // The first write with data waiting starts a measurement; the drained
  // amount must pass "cc_xon_rate" cells before a rate is taken.
  flow_control_decide_xon(stream, 0);
  mono_test_clock::advance_msec(10);
  flow_control_decide_xon(stream, kXonRateBytes);
  EXPECT_EQ(0u, stream->ewma_drain_rate);
  flow_control_decide_xon(stream, 1);
  // 249001 bytes in 10 ms.
  EXPECT_EQ(24900u, stream->ewma_drain_rate);
  EXPECT_EQ(0u, stream->drain_start_usec);

  // The next measurement is averaged in over N = 2: (2 x new + old) / 3.
  flow_control_decide_xon(stream, 0);
  mono_test_clock::advance_msec(20);
  flow_control_decide_xon(stream, kXonRateBytes + 1);
  EXPECT_EQ((2 * 12450u + 24900u) / 3, stream->ewma_drain_rate);
  // No XON was ever advertised, so none is due for the change.
  EXPECT_TRUE(sent().empty());
}

TEST_P(FlowControl, XonRateSetsTheReadBucket) {
  control_client_side();
  struct row_t {
    const char *name;
    uint32_t kbps;
    int32_t bytes_per_second;
  };
  const row_t rows[] = {
      {"no limit", 0, INT32_MAX},
      {"one kilobyte", 1, 1000},
      {"largest kept", 2147483, 2147483000},
      {"too large: no limit", 2147484, INT32_MAX},
  };
  uint16_t id = 10;
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    edge_connection_t *stream = client_stream(++id);
    flow_control_note_sent_data(stream, 1000000);
    const Bytes body = xon_body(row.kbps);
    const relay_msg_t msg = xon_msg(body);
    EXPECT_TRUE(circuit_process_stream_xon(stream, hop(2), &msg));
    EXPECT_EQ(row.bytes_per_second, stream->bucket.cfg.burst);
  }
}

TEST_P(FlowControl, XoffStopsReadingAndXonResumes) {
  control_client_side();
  edge_connection_t *stream = client_stream();
  flow_control_note_sent_data(stream, kXoffLimit);
  log_capture logs;
  EXPECT_TRUE(circuit_process_stream_xoff(stream, hop(2)));
  EXPECT_FALSE(reading(stream));
  EXPECT_TRUE(stream->xoff_received);

  // A second XOFF before any XON is refused and counts for nothing.
  EXPECT_FALSE(circuit_process_stream_xoff(stream, hop(2)));
  EXPECT_TRUE(logs.has("Got multiple XOFF on connection"));
  EXPECT_EQ(1, stream->num_xoff_recv);

  const Bytes body = xon_body(0);
  const relay_msg_t msg = xon_msg(body);
  EXPECT_TRUE(circuit_process_stream_xon(stream, hop(2), &msg));
  EXPECT_TRUE(reading(stream));
  EXPECT_FALSE(stream->xoff_received);
  EXPECT_FALSE(logs.has("Got extra"));
}

TEST_P(FlowControl, SuspiciousXoffAndXonAreStillObeyed) {
  control_client_side();
  edge_connection_t *stream = client_stream();
  flow_control_note_sent_data(stream, 1000);
  log_capture logs;
  EXPECT_FALSE(circuit_process_stream_xoff(stream, hop(2)));
  EXPECT_TRUE(logs.has("Got extra XOFF for bytes sent. Got 1, expected max 0"));
  EXPECT_FALSE(reading(stream));
  EXPECT_TRUE(stream->xoff_received);

  const Bytes body = xon_body(5);
  const relay_msg_t msg = xon_msg(body);
  EXPECT_FALSE(circuit_process_stream_xon(stream, hop(2), &msg));
  EXPECT_TRUE(logs.has("Got extra XON for bytes sent. Got 1, expected max 0"));
  EXPECT_TRUE(reading(stream));
  EXPECT_EQ(5000, stream->bucket.cfg.burst);
}

TEST_P(FlowControl, ExitsDoNotJudgeTheClientsMessages) {
  // An exit cannot know the client's limit: nothing is suspicious.
  control_exit_side();
  edge_connection_t *stream = exit_stream();
  log_capture logs;
  EXPECT_TRUE(circuit_process_stream_xoff(stream, nullptr));
  EXPECT_FALSE(reading(stream));
  EXPECT_FALSE(logs.has("Got extra"));
}

TEST_P(FlowControl, RefusedMessages) {
  control_client_side();
  edge_connection_t *controlled = client_stream(11);
  edge_connection_t *windowed = exit_stream(12);
  struct row_t {
    const char *name;
    edge_connection_t *stream;
    const crypt_path_t *from;
    Bytes xon;
    const char *xoff_warning;
    const char *xon_warning;
  };
  const row_t rows[] = {
      {"from a middle hop", controlled, hop(1), xon_body(1),
       "Got XOFF from wrong hop.", "Got XON from wrong hop."},
      {"without congestion control", windowed, nullptr, xon_body(1),
       "Got XOFF for non-congestion control circuit",
       "Got XON for non-congestion control circuit"},
      {"malformed XON", controlled, hop(2), Bytes{1, 0, 0, 0, 1}, nullptr,
       "Received malformed XON cell."},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    if (row.xoff_warning) {
      EXPECT_FALSE(circuit_process_stream_xoff(row.stream, row.from));
      EXPECT_TRUE(logs.has(row.xoff_warning));
    }
    const relay_msg_t msg = xon_msg(row.xon);
    EXPECT_FALSE(circuit_process_stream_xon(row.stream, row.from, &msg));
    EXPECT_TRUE(logs.has(row.xon_warning));
    EXPECT_TRUE(reading(row.stream));
    EXPECT_EQ(0, row.stream->num_xoff_recv + row.stream->num_xon_recv);
  }
}

TEST_P(FlowControl, CountersAreScaledDown) {
  control_client_side();
  edge_connection_t *stream = client_stream();
  // The 200th XOFF counted halves the counts before it is counted.
  stream->num_xoff_recv = 200;
  stream->num_xon_recv = 40;
  stream->total_bytes_xmit = 9000000;
  log_capture logs;
  circuit_process_stream_xoff(stream, hop(2));
  EXPECT_EQ(101, stream->num_xoff_recv);
  EXPECT_EQ(20, stream->num_xon_recv);
  EXPECT_EQ(4500000u, stream->total_bytes_xmit);
  EXPECT_TRUE(logs.has("Scaling down for XOFF count: 9000000 200 40"));

  const Bytes body = xon_body(1);
  const relay_msg_t msg = xon_msg(body);
  stream->num_xon_recv = 200;
  circuit_process_stream_xon(stream, hop(2), &msg);
  EXPECT_EQ(101, stream->num_xon_recv);
  EXPECT_EQ(50, stream->num_xoff_recv);

  // Bytes sent: halved, with both counts, before they would reach 10 MiB.
  stream->total_bytes_xmit = 10485760 - 499;
  flow_control_note_sent_data(stream, 498);
  EXPECT_EQ(10485760u - 1, stream->total_bytes_xmit);
  flow_control_note_sent_data(stream, 1);
  EXPECT_EQ((10485760u - 1) / 2 + 1, stream->total_bytes_xmit);
  EXPECT_EQ(25, stream->num_xoff_recv);
  EXPECT_EQ(50, stream->num_xon_recv);
}

TEST_P(FlowControl, DataOnAWindowedStreamIsABug) {
  edge_connection_t *stream = exit_stream();
  log_capture logs;
  EXPECT_EQ(-1, flow_control_decide_xoff(stream));
  EXPECT_TRUE(logs.has("Flow control called for non-congestion control "
                       "circuit"));
  EXPECT_FALSE(conn_uses_flow_control(&stream->base_));
  control_exit_side();
  EXPECT_TRUE(conn_uses_flow_control(&stream->base_));
}

// An onion service's stream lives at the origin like a client's: under
// congestion control on its hop it spends no stream window, since its
// client sends no stream SENDME to refill one.
TEST_P(FlowControl, OnionServiceStreamsFollowTheirHop) {
  edge_connection_t *stream = service_stream();
  EXPECT_FALSE(conn_uses_flow_control(&stream->base_));
  control_client_side();
  EXPECT_TRUE(conn_uses_flow_control(&stream->base_));
  for (int i = 0; i < 600; ++i)
    EXPECT_EQ(1, sendme_note_stream_data_packaged(stream, 498));
  EXPECT_EQ(500, stream->package_window);
}

INSTANTIATE_TEST_SUITE_P(Classic, FlowControl,
                         ::testing::Values(kSchemes[0]),
                         [](const auto &info) { return info.param.name; });

}  // namespace
