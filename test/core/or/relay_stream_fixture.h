// Test fixture: streams on the relay-cell road (relay_road_fixture.h),
// in the classic scheme: an exit stream on the last relay and a client
// stream at the origin talking to the last hop, each on a socket pair so
// that its reading really stops and starts and its output really drains.
// The test may give the last relay's circuit and the origin's last hop a
// congestion-control state. The monotonic clock stands still until the
// test moves it.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "relay_road_fixture.h"
#include "core/mainloop/connection.h"
#include "core/or/conn_type.h"
#include "core/or/flow/congestion_control_flow.h"
#include "core/or/flow/congestion_control_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/relay/relay_crypto_circuit.h"
#include "core/or/relay/relay_msg.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/nodelist/networkstatus.h"
#include "support/event_base.h"
#include "support/mono_test_clock.h"

// A relay message as it reached the origin, with its own copy of the body.
struct seen_msg_t {
  uint8_t command;
  uint16_t stream_id;
  std::vector<uint8_t> body;
};

// Stands for an onion-service identity, which these tests only test for.
inline hs_ident_edge_conn_t *fake_hs_ident() {
  static int token;
  return reinterpret_cast<hs_ident_edge_conn_t *>(&token);
}

class RelayStreams : public RelayRoad {
 protected:
  void SetUp() override {
    RelayRoad::SetUp();
    ensure_event_base();
    mono_test_clock::install();
    // Monotonic times count from installation; 0 means "not running".
    mono_test_clock::advance_msec(1);
    flow_control_new_consensus_params(nullptr);
  }
  void TearDown() override {
    relays_[2]->base_.ccontrol = nullptr;
    hop(2)->ccontrol = nullptr;
    relays_[2]->n_streams = nullptr;
    origin_->p_streams = nullptr;
    for (edge_connection_t *stream : streams_) stream->hs_ident = nullptr;
    connection_free_all();
    for (int fd : peers_) close(fd);
    networkstatus_clear_params_for_testing();
    flow_control_new_consensus_params(nullptr);
    RelayRoad::TearDown();
    mono_test_clock::remove();
  }

  // Congestion control on the last relay's circuit / the last hop.
  void control_exit_side() { relays_[2]->base_.ccontrol = &exit_cc_; }
  void control_client_side() { hop(2)->ccontrol = &hop_cc_; }

  // An open, reading exit stream on the last relay.
  edge_connection_t *exit_stream(uint16_t stream_id = kStream) {
    edge_connection_t *stream = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
    stream->base_.state = EXIT_CONN_STATE_OPEN;
    stream->base_.purpose = EXIT_PURPOSE_CONNECT;
    stream->on_circuit = &relays_[2]->base_;
    stream->next_stream = relays_[2]->n_streams;
    relays_[2]->n_streams = stream;
    return attach(stream, stream_id);
  }
  // An open, reading client stream at the origin, ending at the last hop.
  edge_connection_t *client_stream(uint16_t stream_id = kStream) {
    entry_connection_t *entry = entry_connection_new(CONN_TYPE_AP, AF_INET);
    entry->socks_request->has_finished = 1;
    edge_connection_t *stream = &entry->edge_;
    stream->base_.state = AP_CONN_STATE_OPEN;
    return attach_at_origin(stream, stream_id);
  }
  // An open, reading onion-service stream at the origin (an exit stream
  // there), served through the last hop.
  edge_connection_t *service_stream(uint16_t stream_id = kStream) {
    edge_connection_t *stream = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
    stream->base_.state = EXIT_CONN_STATE_OPEN;
    stream->base_.purpose = EXIT_PURPOSE_CONNECT;
    return attach_at_origin(stream, stream_id);
  }
  // Fills STREAM's output buffer with LEN bytes.
  static void queue_output(edge_connection_t *stream, size_t len) {
    const std::vector<char> bytes(len, 'o');
    buf_add(stream->base_.outbuf, bytes.data(), bytes.size());
  }
  static bool reading(edge_connection_t *stream) {
    return connection_is_reading(&stream->base_);
  }
  // The application's end of STREAM's socket.
  int app_end(const edge_connection_t *stream) const {
    for (size_t i = 0; i < streams_.size(); ++i)
      if (streams_[i] == stream) return peers_[i];
    return -1;
  }

  // The messages that reached the origin since the last call.
  std::vector<seen_msg_t> messages_at_origin() {
    run_network(true);
    std::vector<seen_msg_t> seen;
    for (cell_t &cell : at_origin_) {
      crypt_path_t *from = nullptr;
      const relay_msg_t msg = open_at_origin(&cell, &from);
      EXPECT_EQ(hop(2), from);
      seen.push_back({msg.command, msg.stream_id,
                      std::vector<uint8_t>(msg.body, msg.body + msg.length)});
    }
    at_origin_.clear();
    return seen;
  }

  // The messages the origin sent to the last hop since the last call,
  // peeled at each relay in turn.
  std::vector<seen_msg_t> messages_at_exit() {
    std::vector<seen_msg_t> seen;
    carry_cells(up_[0], [&](cell_t &cell) {
      for (int i = 0; i < kHops; ++i) {
        bool recognized = false;
        ASSERT_EQ(0, relay_decrypt_cell(&relays_[i]->base_, &cell,
                                        CELL_DIRECTION_OUT, nullptr,
                                        &recognized));
        ASSERT_EQ(i == kHops - 1, recognized);
      }
      relay_msg_t msg{};
      ASSERT_EQ(0, relay_msg_decode_cell_in_place(GetParam().format, &cell,
                                                  &msg));
      seen.push_back({msg.command, msg.stream_id,
                      std::vector<uint8_t>(msg.body, msg.body + msg.length)});
    });
    return seen;
  }

  congestion_control_t exit_cc_{};
  congestion_control_t hop_cc_{};

 private:
  // STREAM on the origin's circuit, served through the last hop.
  edge_connection_t *attach_at_origin(edge_connection_t *stream,
                                      uint16_t stream_id) {
    stream->on_circuit = &origin_->base_;
    stream->cpath_layer = hop(2);
    stream->next_stream = origin_->p_streams;
    origin_->p_streams = stream;
    return attach(stream, stream_id);
  }
  edge_connection_t *attach(edge_connection_t *stream, uint16_t stream_id) {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    peers_.push_back(fds[1]);
    stream->base_.s = fds[0];
    stream->stream_id = stream_id;
    stream->package_window = 500;
    stream->deliver_window = 500;
    connection_add(&stream->base_);
    connection_start_reading(&stream->base_);
    streams_.push_back(stream);
    return stream;
  }

  std::vector<int> peers_;
  std::vector<edge_connection_t *> streams_;
};
