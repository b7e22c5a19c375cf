// Gathered writes of client streams to their applications: which new
// output waits for the batch tick and which is written in its turn, and
// that what waits reaches the application whole and in order, through
// the connection code's own path from the buffer to the socket.
#include "core/or/relay_stream_fixture.h"

#include <sys/socket.h>

#include <chrono>
#include <string>

#include "core/or/flow/congestion_control_flow.h"
#include "core/or/relay/relay_msg.h"
#include "core/or/stream/connection_edge.h"
#include "lib/buf/buffers.h"

namespace {

// The least a busy stream holds that is written at once. One more
// cell's data on what waits never reaches the amount that has flow
// control measure the drain rate on every DATA message.
constexpr size_t kBatch =
    FLOW_CONTROL_XON_CHECK_BUFFERED - RELAY_MSG_MAX_BODY_V0;

class WriteBatch : public RelayStreams {
 protected:
  // Everything the application of STREAM can read now.
  std::string app_reads(const edge_connection_t *stream) {
    std::string got;
    char chunk[4096];
    for (;;) {
      const ssize_t n = recv(app_end(stream), chunk, sizeof(chunk),
                             MSG_DONTWAIT);
      if (n <= 0) return got;
      got.append(chunk, size_t(n));
    }
  }
  // The cells' bodies reached STREAM, as a DATA message hands them over.
  static void deliver(edge_connection_t *stream, const std::string &bytes) {
    connection_write_to_buf(bytes.data(), bytes.size(), &stream->base_);
  }
};

TEST_P(WriteBatch, OnlyABusyStreamWithLittleHeldWaits) {
  struct case_t {
    const char *name;
    bool congestion_control;
    uint8_t state;
    bool written_before;
    int msec_since_write;
    size_t held;
    bool waits;
  };
  const case_t cases[] = {
      {"busy, a cell held", true, AP_CONN_STATE_OPEN, true, 5, 498, true},
      {"busy, 8 KB held", true, AP_CONN_STATE_OPEN, true, 5, 8192, true},
      {"busy, just under a batch", true, AP_CONN_STATE_OPEN, true, 19,
       kBatch - 1, true},
      {"busy, a batch held", true, AP_CONN_STATE_OPEN, true, 5, kBatch,
       false},
      {"idle for the interval", true, AP_CONN_STATE_OPEN, true, 20, 498,
       false},
      {"never written", true, AP_CONN_STATE_OPEN, false, 0, 498, false},
      {"no congestion control on its hop", false, AP_CONN_STATE_OPEN, true, 5,
       498, false},
      {"not open yet", true, AP_CONN_STATE_CONNECT_WAIT, true, 5, 498, false},
  };
  uint16_t id = 0;
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.name);
    hop(2)->ccontrol = c.congestion_control ? &hop_cc_ : nullptr;
    edge_connection_t *stream = client_stream(++id);
    entry_connection_t *entry = TO_ENTRY_CONN(&stream->base_);
    if (c.written_before) connection_ap_note_app_write(entry);
    mono_test_clock::advance_msec(c.msec_since_write);
    stream->base_.state = c.state;
    queue_output(stream, c.held);
    EXPECT_EQ(c.waits, connection_ap_write_may_wait(&stream->base_));
    EXPECT_EQ(c.waits, bool(entry->write_batched));
  }
}

TEST_P(WriteBatch, WhatWaitsReachesTheApplicationWholeAndInOrder) {
  control_client_side();
  edge_connection_t *stream = client_stream();
  // The first bytes of an idle stream are written in their turn.
  deliver(stream, "first;");
  ASSERT_TRUE(run_events_until(
      [&] { return connection_get_outbuf_len(&stream->base_) == 0; },
      std::chrono::seconds(10)));
  EXPECT_EQ("first;", app_reads(stream));

  // More bytes soon after wait for the tick, which writes them all at
  // once, after the earlier ones and in the order they came. The tick is
  // an event-loop timer on the real clock: when the machine kept this
  // test from running for the whole interval, the pass below may rightly
  // run the tick too, and only what the application reads is checked.
  std::string sent;
  const auto armed = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    const std::string piece = "piece " + std::to_string(i) + ";";
    deliver(stream, piece);
    sent += piece;
  }
  event_base_loop(vek_libevent_get_base(), EVLOOP_NONBLOCK);
  if (std::chrono::steady_clock::now() - armed <
      std::chrono::milliseconds(20)) {
    EXPECT_TRUE(TO_ENTRY_CONN(&stream->base_)->write_batched);
    EXPECT_EQ(sent.size(), connection_get_outbuf_len(&stream->base_));
  }
  std::string got;
  ASSERT_TRUE(run_events_until(
      [&] {
        got += app_reads(stream);
        return got.size() >= sent.size();
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(sent, got);
  EXPECT_FALSE(TO_ENTRY_CONN(&stream->base_)->write_batched);

  // A batch's worth is written in its turn even right after a write.
  const std::string batch(kBatch, 'b');
  deliver(stream, batch);
  got.clear();
  ASSERT_TRUE(run_events_until(
      [&] {
        got += app_reads(stream);
        return got.size() >= batch.size();
      },
      std::chrono::seconds(10), EVLOOP_NONBLOCK));
  EXPECT_EQ(batch, got);
  EXPECT_FALSE(TO_ENTRY_CONN(&stream->base_)->write_batched);
}

// Many busy streams wait longer, so that their writes do not shrink with
// their number, but never past the bound.
TEST(WriteBatchInterval, GrowsWithTheStreamsThatWaitedUpToABound) {
  struct case_t {
    const char *name;
    uint64_t streams_waited;
    uint64_t msec;
  };
  const case_t cases[] = {
      {"none", 0, 20},        {"one", 1, 20},
      {"sixteen", 16, 20},    {"thirty-two", 32, 40},
      {"sixty-four", 64, 80}, {"eighty", 80, 100},
      {"thousands", 5000, 100},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.msec, connection_ap_write_batch_interval_msec(c.streams_waited));
  }
}

INSTANTIATE_TEST_SUITE_P(Classic, WriteBatch, ::testing::Values(kSchemes[0]),
                         [](const auto &info) { return info.param.name; });

}  // namespace
