// Receiving on the relay-cell road over an in-process network, once in
// each relay-crypto scheme: recognition at the right hop, passing on,
// replies, the failures that close a circuit and channel usage.
#include "core/or/relay_road_fixture.h"

#include "feature/nodelist/networkstatus.h"

namespace {

TEST_P(RelayRoad, MessageForHopKIsRecognisedOnlyThere) {
  for (int k = 0; k < kHops; ++k) {
    SCOPED_TRACE(k);
    const uint64_t relayed = stats_n_relay_cells_relayed;
    const uint64_t delivered = stats_n_relay_cells_delivered;
    ASSERT_EQ(0, send_to_hop(k, RELAY_COMMAND_DATA, 100));
    EXPECT_EQ(999, hop(k)->package_window);
    run_network();
    for (int i = 0; i < kHops; ++i) {
      SCOPED_TRACE(i);
      // Each relay up to k saw one DATA cell for itself at its own turn.
      EXPECT_EQ(i <= k ? 999 : 1000, relays_[i]->base_.deliver_window);
      EXPECT_FALSE(relays_[i]->base_.marked_for_close);
    }
    // Queued at the origin, then passed on by each relay before k.
    EXPECT_EQ(relayed + 1 + uint64_t(k), stats_n_relay_cells_relayed);
    EXPECT_EQ(delivered + 1, stats_n_relay_cells_delivered);
  }
}

TEST_P(RelayRoad, RepliesComeBackToTheirHop) {
  for (int k = 0; k < kHops; ++k) {
    SCOPED_TRACE(k);
    std::string body(50, 'r');
    ASSERT_EQ(0, relay_send_command_from_edge(kStream, &relays_[k]->base_,
                                              RELAY_COMMAND_DATA, body.data(),
                                              body.size(), nullptr));
    EXPECT_EQ(999, relays_[k]->base_.package_window);
    run_network(true);
    ASSERT_EQ(1u, at_origin_.size());
    crypt_path_t *from = nullptr;
    const relay_msg_t msg = open_at_origin(&at_origin_[0], &from);
    EXPECT_EQ(hop(k), from);
    EXPECT_EQ(RELAY_COMMAND_DATA, msg.command);
    EXPECT_EQ(kStream, msg.stream_id);
    EXPECT_EQ(body, std::string(reinterpret_cast<const char *>(msg.body),
                                msg.length));
    at_origin_.clear();
    relays_[k]->base_.package_window = 1000;
  }
  // Through the dispatcher the origin counts the DATA against the hop.
  std::string body(10, 'z');
  ASSERT_EQ(0, relay_send_command_from_edge(kStream, &relays_[2]->base_,
                                            RELAY_COMMAND_DATA, body.data(),
                                            body.size(), nullptr));
  run_network();
  EXPECT_EQ(999, hop(2)->deliver_window);
  EXPECT_EQ(1000, hop(1)->deliver_window);
  EXPECT_FALSE(origin_->base_.marked_for_close);
}

// A cell the last relay cannot recognise: the circuit is broken there.
TEST_P(RelayRoad, UnrecognisedAtTheLastHopClosesAndWarnsOnce) {
  ASSERT_EQ(0, send_to_hop(2, RELAY_COMMAND_DATA, 20));
  // Carry it to the last relay's channel, then damage it.
  channel_flush_from_first_active_circuit(up_[0], 10);
  cell_t cell = wire()[up_[0]].front();
  command_process_cell(down_[0], &cell);
  channel_flush_from_first_active_circuit(up_[1], 10);
  cell = wire()[up_[1]].front();
  command_process_cell(down_[1], &cell);
  channel_flush_from_first_active_circuit(up_[2], 10);
  cell = wire()[up_[2]].front();
  cell.payload[100] ^= 1;
  cell_t again = cell;

  log_capture logs;
  circuit_t *last = &relays_[2]->base_;
  EXPECT_EQ(-END_CIRC_REASON_VEKPROTOCOL,
            circuit_receive_relay_cell(&cell, last, CELL_DIRECTION_OUT));
  EXPECT_EQ(-END_CIRC_REASON_VEKPROTOCOL,
            circuit_receive_relay_cell(&again, last, CELL_DIRECTION_OUT));
  EXPECT_EQ(1, logs.count("Didn't recognize a cell, but circ stops here! "
                          "Closing circuit."));
  EXPECT_EQ(2u, relays_[2]->unrecognized_cells_dropped);
  EXPECT_EQ(1000, last->deliver_window);
}

TEST_P(RelayRoad, FullQueueAtAMiddleClosesWithResourceLimit) {
  networkstatus_set_param_for_testing("circ_max_cell_queue_size", 50);
  relay_consensus_has_changed(nullptr);
  log_capture logs;
  // Each cell reaches the first relay, whose queue toward the next hop is
  // never flushed: the 51st does not fit.
  for (int n = 1; n <= 51 && !relays_[0]->base_.marked_for_close; ++n) {
    ASSERT_EQ(0, send_to_hop(2, RELAY_COMMAND_DATA, 20));
    flush(up_[0], down_[0], false);
  }
  EXPECT_TRUE(relays_[0]->base_.marked_for_close);
  EXPECT_EQ(END_CIRC_REASON_RESOURCELIMIT, relays_[0]->base_.mark_reason);
  EXPECT_TRUE(logs.has("Outbound"));
  networkstatus_clear_params_for_testing();
  relay_consensus_has_changed(nullptr);
}

TEST_P(RelayRoad, ThroughTheDispatcherTheLastHopClosesWithProtocol) {
  ASSERT_EQ(0, send_to_hop(2, RELAY_COMMAND_DATA, 20));
  channel_flush_from_first_active_circuit(up_[0], 10);
  cell_t cell = wire()[up_[0]].front();
  cell.payload[200] ^= 0x80;  // no hop will recognise it now
  command_process_cell(down_[0], &cell);
  run_network();
  EXPECT_FALSE(relays_[0]->base_.marked_for_close);
  EXPECT_FALSE(relays_[1]->base_.marked_for_close);
  EXPECT_TRUE(relays_[2]->base_.marked_for_close);
  EXPECT_EQ(END_CIRC_REASON_VEKPROTOCOL, relays_[2]->base_.mark_orig_reason);
}

// A handler that closes the circuit itself and fails (CONFLUX_SWITCH
// without multipath) closes it once: no duplicate close, no bug report.
TEST_P(RelayRoad, ThroughTheDispatcherAFailingHandlerClosesOnce) {
  ASSERT_EQ(0, send_to_hop(2, RELAY_COMMAND_CONFLUX_SWITCH, 4, 0));
  log_capture logs;
  run_network();
  EXPECT_TRUE(relays_[2]->base_.marked_for_close);
  EXPECT_EQ(END_CIRC_REASON_VEKPROTOCOL, relays_[2]->base_.mark_orig_reason);
  EXPECT_FALSE(logs.has("Duplicate call to circuit_mark_for_close"));
}

// The origin peels every hop; a cell none of them sent cannot be opened.
TEST_P(RelayRoad, UnrecognisedInboundAtTheOriginFailsTheCrypto) {
  cell_t cell{};
  cell.command = CELL_RELAY;
  cell.circ_id = 100;
  for (size_t i = 0; i < CELL_PAYLOAD_SIZE; ++i) cell.payload[i] = uint8_t(i);
  log_capture logs;
  EXPECT_EQ(-END_CIRC_REASON_INTERNAL,
            circuit_receive_relay_cell(&cell, &origin_->base_,
                                       CELL_DIRECTION_IN));
  EXPECT_TRUE(logs.has("relay crypt failed. Dropping connection."));
}

TEST_P(RelayRoad, MarkedCircuitIgnoresCellsAndChannelUsage) {
  ASSERT_EQ(0, send_to_hop(1, RELAY_COMMAND_DATA, 20));
  channel_flush_from_first_active_circuit(up_[0], 10);
  cell_t cell = wire()[up_[0]].front();
  circuit_mark_for_close(&relays_[0]->base_, END_CIRC_REASON_FINISHED);
  down_[0]->channel_usage = CHANNEL_USED_NOT_USED_FOR_FULL_CIRCS;
  EXPECT_EQ(0, circuit_receive_relay_cell(&cell, &relays_[0]->base_,
                                          CELL_DIRECTION_OUT));
  EXPECT_EQ(CHANNEL_USED_NOT_USED_FOR_FULL_CIRCS, down_[0]->channel_usage);
  EXPECT_EQ(0, relays_[0]->base_.n_chan_cells.n);
}

TEST_P(RelayRoad, ChannelUsageLevels) {
  // From a relay (not a client): RELAY_EARLY raises to 1, RELAY to 2.
  origin_->relay_early_left = 2;
  ASSERT_EQ(0, send_to_hop(1, RELAY_COMMAND_DATA, 10));  // RELAY_EARLY
  run_network();
  EXPECT_EQ(CHANNEL_USED_FOR_FULL_CIRCS, down_[0]->channel_usage);
  EXPECT_EQ(CHANNEL_USED_FOR_FULL_CIRCS, down_[1]->channel_usage);
  // The origin's own channel stays at 0 until the relay cells come back.
  up_[0]->channel_usage = CHANNEL_USED_FOR_FULL_CIRCS;
  origin_->relay_early_left = 0;
  ASSERT_EQ(0, send_to_hop(1, RELAY_COMMAND_DATA, 10));  // RELAY
  run_network();
  EXPECT_EQ(CHANNEL_USED_FOR_USER_TRAFFIC, down_[0]->channel_usage);
  std::string body(5, 'b');
  ASSERT_EQ(0, relay_send_command_from_edge(kStream, &relays_[1]->base_,
                                            RELAY_COMMAND_DATA, body.data(),
                                            body.size(), nullptr));
  run_network();
  EXPECT_EQ(CHANNEL_USED_FOR_USER_TRAFFIC, up_[0]->channel_usage);

  // A client's one-hop circuit leaves the level alone.
  down_[2]->is_client = 1;
  down_[2]->channel_usage = CHANNEL_USED_NOT_USED_FOR_FULL_CIRCS;
  ASSERT_EQ(0, send_to_hop(2, RELAY_COMMAND_DATA, 10));
  run_network();
  EXPECT_EQ(CHANNEL_USED_NOT_USED_FOR_FULL_CIRCS, down_[2]->channel_usage);
}

TEST_P(RelayRoad, ZeroStreamIdAndWindowChecks) {
  log_capture logs;
  // A recognised BEGIN without a stream is dropped; nothing closes.
  const uint8_t body[4] = {1, 2, 3, 4};
  relay_msg_t begin{};
  begin.command = RELAY_COMMAND_BEGIN;
  begin.length = 4;
  begin.body = body;
  EXPECT_EQ(0, connection_edge_process_relay_cell(&begin, &relays_[2]->base_,
                                                  nullptr, nullptr));
  EXPECT_TRUE(logs.has("Relay command 1 with zero stream_id. Dropping."));
  // DATA beyond the circuit's deliver window closes with PROTOCOL.
  relays_[2]->base_.deliver_window = 0;
  ASSERT_EQ(0, send_to_hop(2, RELAY_COMMAND_DATA, 10));
  run_network();
  EXPECT_TRUE(relays_[2]->base_.marked_for_close);
  EXPECT_EQ(END_CIRC_REASON_VEKPROTOCOL, relays_[2]->base_.mark_orig_reason);
  EXPECT_TRUE(logs.has("(relay data) circ deliver_window below 0. Killing."));
}

TEST_P(RelayRoad, UndecodableRecognisedCellCloses) {
  if (GetParam().format != RELAY_CELL_FORMAT_TAGGED)
    GTEST_SKIP() << "every command byte decodes in the classic format";
  cell_t cell{};
  cell.command = CELL_RELAY;
  cell.circ_id = 100;
  cell.payload[16] = 23;  // no such command
  ASSERT_EQ(1, circuit_package_relay_cell(&cell, &origin_->base_,
                                          CELL_DIRECTION_OUT, hop(0), 0,
                                          "test", 1));
  log_capture logs;
  run_network();
  EXPECT_TRUE(relays_[0]->base_.marked_for_close);
  EXPECT_EQ(END_CIRC_REASON_VEKPROTOCOL, relays_[0]->base_.mark_orig_reason);
  EXPECT_TRUE(logs.has("Received undecodable relay cell"));
}

// At a rendezvous point the last relay joins two clients' circuits: what it
// cannot read goes on, with one more layer, toward the other client.
TEST_P(RelayRoad, RendezvousSpliceCarriesCellsAcross) {
  const scheme_t &s = GetParam();
  channel_t *other_client = wire_channel();
  or_circuit_t *other = or_circuit_new(300, other_client);
  other->base_.purpose = CIRCUIT_PURPOSE_REND_POINT_JOINED;
  const std::vector<uint8_t> k = keys_for(7, s.key_len);
  ASSERT_EQ(0, relay_crypto_init(s.relay_alg, &other->crypto, k.data(),
                                 k.size()));
  other->relay_cell_format = s.format;
  circuit_set_state(&other->base_, CIRCUIT_STATE_OPEN);
  relays_[2]->base_.purpose = CIRCUIT_PURPOSE_REND_POINT_JOINED;
  relays_[2]->rend_splice = other;
  other->rend_splice = relays_[2];

  // A message beyond the rendezvous point: the last relay cannot read it.
  ASSERT_EQ(0, send_to_hop(2, RELAY_COMMAND_DATA, 20));
  channel_flush_from_first_active_circuit(up_[0], 10);
  cell_t cell = wire()[up_[0]].front();
  wire()[up_[0]].clear();
  cell.payload[300] ^= 0x10;
  command_process_cell(down_[0], &cell);
  run_network();
  EXPECT_FALSE(relays_[2]->base_.marked_for_close);
  channel_flush_from_first_active_circuit(other_client, 10);
  ASSERT_EQ(1u, wire()[other_client].size());
  EXPECT_EQ(300u, wire()[other_client].front().circ_id);
  EXPECT_EQ(CELL_RELAY, wire()[other_client].front().command);

  relays_[2]->rend_splice = nullptr;
  other->rend_splice = nullptr;
  relays_[2]->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
  other->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
}

INSTANTIATE_TEST_SUITE_P(Schemes, RelayRoad, ::testing::ValuesIn(kSchemes),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
