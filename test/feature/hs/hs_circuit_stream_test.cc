// Streams a client opens on a service's rendezvous circuit: BEGIN through
// the end-to-end hop reaches the service's mapped target, with the PROXY
// line first when the service exports circuit ids; an unmapped port is
// refused with END, and the circuit closes only when the service says so.
#include <gtest/gtest.h>

#include <string>

#include "core/mainloop/connection.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/relay/relay_msg_st.h"
#include "feature/hs/hs_circuit_fixture.h"
#include "support/buf_contents.h"
#include "support/event_base.h"

namespace {

class HsStreams : public HsCircuits {
 protected:
  void SetUp() override {
    HsCircuits::SetUp();
    ensure_event_base();
  }
  void TearDown() override {
    // The streams go before the circuits they ride on.
    for (const rendezvous_t &rv : joined_)
      rv.service.origin->p_streams = nullptr;
    connection_free_all();
    HsCircuits::TearDown();
  }
  rendezvous_t &join() {
    joined_.push_back(joined());
    return joined_.back();
  }
  // The service handles a BEGIN for PORT on stream 7, as its dispatcher
  // would: the result of connection_exit_begin_conn. Like a client's, the
  // BEGIN names no host, only the virtual port.
  static int begin(const rendezvous_t &rv, uint16_t port) {
    const std::string body = ":" + std::to_string(port) +
                             std::string(1, '\0');
    relay_msg_t msg{};
    msg.command = RELAY_COMMAND_BEGIN;
    msg.stream_id = 7;
    msg.length = uint16_t(body.size());
    msg.body = reinterpret_cast<const uint8_t *>(body.data());
    return connection_exit_begin_conn(&msg, &rv.service.origin->base_);
  }
  // What reached the client through its end-to-end hop.
  std::vector<answer_t> client_answers(const rendezvous_t &rv) {
    run();
    std::vector<answer_t> got = answers(rv.client);
    for (const answer_t &a : got)
      EXPECT_EQ(rv.client.origin->cpath->prev, a.from);
    return got;
  }

  std::vector<rendezvous_t> joined_;
};

TEST_F(HsStreams, BeginReachesTheMappedTargetAndIsConnected) {
  rendezvous_t &rv = join();
  ASSERT_EQ(0, begin(rv, 80));
  edge_connection_t *stream = rv.service.origin->p_streams;
  ASSERT_TRUE(stream);
  EXPECT_EQ(7, stream->stream_id);
  EXPECT_EQ(rv.service.origin->cpath->prev, stream->cpath_layer);
  EXPECT_EQ(target_.port(), stream->base_.port);
  ASSERT_TRUE(stream->hs_ident);
  EXPECT_EQ(80, stream->hs_ident->orig_virtual_port);
  EXPECT_EQ(1u, rv.service.origin->hs_ident->num_rdv_streams);
  EXPECT_EQ("", buf_contents(stream->base_.outbuf));

  // The target sees the connection; once it is made the client hears an
  // empty CONNECTED.
  const int peer = target_.accept_one();
  ASSERT_GE(peer, 0);
  close(peer);
  if (stream->base_.state == EXIT_CONN_STATE_CONNECTING) {
    ASSERT_EQ(0, connection_edge_finished_connecting(stream));
  }
  const auto got = client_answers(rv);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(RELAY_COMMAND_CONNECTED, got[0].command);
  EXPECT_TRUE(got[0].body.empty());
  EXPECT_FALSE(rv.service.origin->base_.marked_for_close);
}

TEST_F(HsStreams, ExportedCircuitIdIsThePROXYLineBeforeAnyData) {
  service_->config.export_circuit_id = HS_CIRCUIT_ID_PROTOCOL_HAPROXY;
  rendezvous_t &rv = join();
  rv.service.origin->global_identifier = 0x00010002;
  ASSERT_EQ(0, begin(rv, 80));
  edge_connection_t *stream = rv.service.origin->p_streams;
  ASSERT_TRUE(stream);
  EXPECT_EQ("PROXY TCP6 fc00:dead:beef:4dad::1:2 ::1 2 80\r\n",
            buf_contents(stream->base_.outbuf));
}

TEST_F(HsStreams, UnmappedPortIsRefusedAndClosesTheCircuitOnlyWhenAsked) {
  struct row {
    const char *name;
    bool allow_unknown_ports;
    int result;
  };
  const row rows[] = {
      {"unknown ports allowed: the stream alone is refused", true, 0},
      {"unknown ports refused: the circuit goes too", false, -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    service_->config.allow_unknown_ports = r.allow_unknown_ports;
    rendezvous_t &rv = join();
    EXPECT_EQ(r.result, begin(rv, 81));
    EXPECT_EQ(nullptr, rv.service.origin->p_streams);
    EXPECT_EQ(0u, rv.service.origin->hs_ident->num_rdv_streams);
    EXPECT_TRUE(logs_.has("Didn't find rendezvous service at (rendezvous)"));
    const auto got = client_answers(rv);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(RELAY_COMMAND_END, got[0].command);
    ASSERT_EQ(1u, got[0].body.size());
    EXPECT_EQ(END_STREAM_REASON_DONE, got[0].body[0]);
    EXPECT_FALSE(rv.service.origin->base_.marked_for_close);
  }
}

}  // namespace
