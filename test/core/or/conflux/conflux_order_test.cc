// Sending over the legs of a linked set and putting messages back into
// order: the schedulers' choice of leg, SWITCH on every move, the
// out-of-order queue with its limit, and a property run over random
// windows, RTTs, lengths and delivery orders.
#include "core/or/conflux_road_fixture.h"

#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/or/relay/relay.h"
#include "core/or/relay/relay_msg.h"

namespace {

class ConfluxOrder : public ConfluxRoad {
 protected:
  // A message as the test sent or saw it.
  struct sent_t {
    uint8_t command;
    std::string body;
    bool operator==(const sent_t &) const = default;
  };

  // Sends COMMAND with BODY from the exit side of the set (on leg 0, which
  // the set may move). 0 or -1.
  int exit_send(uint8_t command, const std::string &body) {
    return relay_send_command_from_edge(kStream, &exit_of(paths_[0])->base_,
                                        command, body.data(), body.size(),
                                        nullptr);
  }
  void set_window(road_path_t &p, uint64_t cwnd, uint64_t inflight,
                  bool slow_start = false) {
    congestion_control_t *cc = exit_of(p)->base_.ccontrol;
    cc->cwnd = cwnd;
    cc->inflight = inflight;
    cc->in_slow_start = slow_start;
  }
  conflux_leg_t *exit_leg(road_path_t &p) {
    return conflux_get_leg(exit_set(), &exit_of(p)->base_);
  }
  conflux_leg_t *client_leg(road_path_t &p) {
    return conflux_get_leg(client_set(), &p.origin->base_);
  }
  // Hands captured cell CELL of path P to the client's set as the relay
  // road would, appending what it releases in order to OUT.
  void client_receive(road_path_t &p, cell_t *cell, std::vector<sent_t> *out) {
    crypt_path_t *from = nullptr;
    const relay_msg_t msg = open_at_origin(p, cell, &from);
    circuit_t *circ = &p.origin->base_;
    if (msg.command == RELAY_COMMAND_CONFLUX_SWITCH) {
      EXPECT_EQ(0, conflux_process_switch_command(circ, from, &msg));
      return;
    }
    if (!conflux_should_multiplex(msg.command))
      return;
    auto text = [](const relay_msg_t *m) {
      return sent_t{m->command,
                    std::string(reinterpret_cast<const char *>(m->body),
                                m->length)};
    };
    if (!conflux_process_relay_msg(circ->conflux, circ, from, &msg))
      return;
    out->push_back(text(&msg));
    while (conflux_msg_t *queued = conflux_dequeue_relay_msg(circ)) {
      out->push_back(text(queued->msg));
      conflux_relay_msg_free(queued);
    }
  }
};

relay_msg_t data_msg(const std::string &body) {
  relay_msg_t msg{};
  msg.command = RELAY_COMMAND_DATA;
  msg.stream_id = kStream;
  msg.length = uint16_t(body.size());
  msg.body = reinterpret_cast<const uint8_t *>(body.data());
  return msg;
}

TEST_F(ConfluxOrder, EarlyMessageWaitsForTheGap) {
  link_set(2);
  conflux_t *cfx = client_set();
  ASSERT_NE(nullptr, cfx);
  road_path_t &a = paths_[0], &b = paths_[1];
  crypt_path_t *hop_a = hop(a, kHops - 1), *hop_b = hop(b, kHops - 1);
  const std::string body(100, 'd');
  const relay_msg_t msg = data_msg(body);
  // 1 on A, 3 on B (B's counter stands at 2 after a SWITCH), then 2 on A.
  EXPECT_TRUE(conflux_process_relay_msg(cfx, &a.origin->base_, hop_a, &msg));
  client_leg(b)->last_seq_recv = 2;
  EXPECT_FALSE(conflux_process_relay_msg(cfx, &b.origin->base_, hop_b, &msg));
  EXPECT_EQ(140u, cfx->ooo_q_alloc_cost);
  EXPECT_EQ(140u, conflux_get_total_bytes_allocation());
  EXPECT_EQ(148u, conflux_get_circ_bytes_allocation(&a.origin->base_));
  EXPECT_EQ(nullptr, conflux_dequeue_relay_msg(&a.origin->base_));
  EXPECT_TRUE(conflux_process_relay_msg(cfx, &a.origin->base_, hop_a, &msg));
  conflux_msg_t *released = conflux_dequeue_relay_msg(&a.origin->base_);
  ASSERT_NE(nullptr, released);
  EXPECT_EQ(3u, released->seq);
  conflux_relay_msg_free(released);
  EXPECT_EQ(3u, cfx->last_seq_delivered);
  EXPECT_EQ(0u, cfx->ooo_q_alloc_cost);
  EXPECT_EQ(0u, conflux_get_total_bytes_allocation());
}

TEST_F(ConfluxOrder, ReceivingRefusals) {
  struct row_t {
    const char *name;
    int64_t max_oooq;       // cfx_max_oooq_bytes, -1 default
    uint64_t b_last_recv;   // B's counter before its message
    int reason;             // B's close reason
  };
  const row_t rows[] = {
      {"number already delivered", -1, 0, END_CIRC_REASON_INTERNAL},
      {"queue limit 0 refuses the first early message", 0, 5,
       END_CIRC_REASON_RESOURCELIMIT},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    if (row.max_oooq >= 0)
      networkstatus_set_param_for_testing("cfx_max_oooq_bytes",
                                          int32_t(row.max_oooq));
    conflux_params_new_consensus(nullptr);
    link_set(2);
    conflux_t *cfx = client_set();
    road_path_t &a = paths_[0], &b = paths_[1];
    const relay_msg_t msg = data_msg("x");
    EXPECT_TRUE(conflux_process_relay_msg(cfx, &a.origin->base_,
                                          hop(a, kHops - 1), &msg));
    client_leg(b)->last_seq_recv = row.b_last_recv;
    EXPECT_FALSE(conflux_process_relay_msg(cfx, &b.origin->base_,
                                           hop(b, kHops - 1), &msg));
    EXPECT_EQ(row.reason, b.origin->base_.mark_orig_reason);
    EXPECT_EQ(0u, cfx->ooo_q_alloc_cost);
    networkstatus_clear_params_for_testing();
    reset_paths();
  }
}

TEST_F(ConfluxOrder, SwitchCarriesTheDistanceBetweenLegs) {
  link_set(2);
  road_path_t &a = paths_[0], &b = paths_[1];
  conflux_t *exit_cfx = exit_set();
  exit_cfx->alg = CONFLUX_ALG_LOWRTT;
  exit_leg(a)->rtt_usec = 30000;
  exit_leg(b)->rtt_usec = 50000;
  exit_cfx->curr_leg = exit_leg(a);
  exit_leg(a)->last_seq_sent = 10;
  exit_leg(b)->last_seq_sent = 4;
  // The client has delivered all ten and knows B at 4.
  client_set()->last_seq_delivered = 10;
  client_leg(a)->last_seq_recv = 10;
  client_leg(b)->last_seq_recv = 4;
  set_window(a, 100, 100);  // A is full
  set_window(b, 100, 0);
  ASSERT_EQ(0, exit_send(RELAY_COMMAND_DATA, "eleven"));
  EXPECT_EQ(exit_leg(b), exit_cfx->curr_leg);
  EXPECT_EQ(exit_leg(a), exit_cfx->prev_leg);
  EXPECT_EQ(11u, exit_leg(b)->last_seq_sent);
  run_network(true);
  std::vector<sent_t> out;
  for (cell_t &cell : at_origin_[1]) client_receive(b, &cell, &out);
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ("eleven", out[0].body);
  EXPECT_EQ(11u, client_leg(b)->last_seq_recv);
  EXPECT_EQ(11u, client_set()->last_seq_delivered);
}

TEST_F(ConfluxOrder, SchedulersChooseTheLeg) {
  struct row_t {
    const char *name;
    uint8_t alg;
    uint64_t rtt_a, rtt_b;
    uint64_t inflight_a, inflight_b;  // of a window of 100
    bool slow_start;
    int expected;  // leg index, -1 none
  };
  const row_t rows[] = {
      {"min-RTT: fastest ready", CONFLUX_ALG_MINRTT, 30000, 50000, 0, 0,
       false, 0},
      {"low-RTT: fastest ready", CONFLUX_ALG_LOWRTT, 30000, 50000, 0, 0,
       false, 0},
      {"min-RTT: fastest full, none", CONFLUX_ALG_MINRTT, 30000, 50000, 100,
       0, false, -1},
      {"low-RTT: fastest full, the next", CONFLUX_ALG_LOWRTT, 30000, 50000,
       100, 0, false, 1},
      {"cwnd-RTT: fastest full, 48 sendable on the other",
       CONFLUX_ALG_CWNDRTT, 30000, 50000, 100, 20, false, 1},
      {"cwnd-RTT: both full", CONFLUX_ALG_CWNDRTT, 30000, 50000, 100, 100,
       false, -1},
      {"min-RTT: unmeasured leg never wins", CONFLUX_ALG_MINRTT, 0, 50000, 0,
       0, false, 1},
      {"low-RTT: unmeasured leg never wins", CONFLUX_ALG_LOWRTT, 0, 50000, 0,
       0, false, 1},
      {"unknown algorithm", 7, 30000, 50000, 0, 0, false, -1},
  };
  link_set(2);
  road_path_t &a = paths_[0], &b = paths_[1];
  conflux_t *cfx = exit_set();
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    cfx->alg = row.alg;
    exit_leg(a)->rtt_usec = row.rtt_a;
    exit_leg(b)->rtt_usec = row.rtt_b;
    set_window(a, 100, row.inflight_a, row.slow_start);
    set_window(b, 100, row.inflight_b, row.slow_start);
    circuit_t *expected = row.expected < 0
                              ? nullptr
                              : &exit_of(paths_[row.expected])->base_;
    EXPECT_EQ(expected, conflux_decide_next_circ(cfx));
  }
}

TEST_F(ConfluxOrder, OnlyDataWaitsForAWindow) {
  link_set(2);
  conflux_t *cfx = exit_set();
  cfx->alg = CONFLUX_ALG_MINRTT;
  for (int i = 0; i < 2; ++i) set_window(paths_[i], 10, 10);
  EXPECT_EQ(-1, exit_send(RELAY_COMMAND_DATA, "later"));
  ASSERT_NE(nullptr, cfx->curr_leg);
  const uint64_t before = cfx->curr_leg->last_seq_sent;
  EXPECT_EQ(0, exit_send(RELAY_COMMAND_CONNECTED, ""));
  EXPECT_EQ(before + 1, cfx->curr_leg->last_seq_sent);
  // Messages that are not multiplexed go where they are sent, uncounted.
  EXPECT_EQ(0, exit_send(RELAY_COMMAND_DROP, ""));
  EXPECT_EQ(before + 1, cfx->curr_leg->last_seq_sent);
}

TEST_F(ConfluxOrder, SwitchRefusesDistancesThatDoNotFit) {
  link_set(1);
  {
    log_capture logs;
    EXPECT_TRUE(conflux_send_switch_command(&exit_of(paths_[0])->base_,
                                            0xFFFFFFFEu));
    EXPECT_FALSE(conflux_send_switch_command(&exit_of(paths_[0])->base_,
                                             0xFFFFFFFFu));
    EXPECT_TRUE(logs.has("Relative sequence number is too high."));
  }
  run_network(true);
  ASSERT_EQ(1u, at_origin_[0].size());
  crypt_path_t *from = nullptr;
  const relay_msg_t msg = open_at_origin(paths_[0], &at_origin_[0][0], &from);
  EXPECT_EQ(RELAY_COMMAND_CONFLUX_SWITCH, msg.command);
  EXPECT_EQ(0xFFFFFFFEu, conflux_cell_parse_switch(&msg));
}

// The property: whatever the windows, RTTs, algorithms, lengths and the
// order in which the legs' cells arrive, the client hands on exactly the
// multiplexed messages sent, each once, in the order sent, and its queue
// empties; with a small queue limit it hands on a prefix and the leg that
// overflowed closes with RESOURCELIMIT.
TEST_F(ConfluxOrder, RandomTrafficArrivesInOrder) {
  const uint64_t seed = std::random_device{}();
  std::printf("conflux ordering seed %" PRIu64 "\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](uint64_t lo, uint64_t hi) {
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
  };
  const int runs = 300;
  for (int run = 0; run < runs; ++run) {
    const bool small_queue = pick(0, 3) == 0;
    if (small_queue)
      networkstatus_set_param_for_testing("cfx_max_oooq_bytes",
                                          int32_t(pick(0, 2000)));
    conflux_params_new_consensus(nullptr);
    const int n = int(pick(2, 4));
    link_set(n);
    conflux_t *cfx = exit_set();
    ASSERT_NE(nullptr, cfx);
    ASSERT_NE(nullptr, client_set());
    std::vector<sent_t> sent, out;
    const int count = int(pick(5, 60));
    for (int m = 0; m < count; ++m) {
      cfx->alg = uint8_t(pick(0, 2));
      for (int p = 0; p < n; ++p) {
        const uint64_t cwnd = pick(1, 200);
        set_window(paths_[p], cwnd, pick(0, cwnd + 5), pick(0, 1) == 1);
        exit_leg(paths_[p])->rtt_usec = pick(0, 4) ? pick(1, 100000) : 0;
      }
      const uint64_t kind = pick(0, 9);
      const uint8_t command = kind < 7   ? RELAY_COMMAND_DATA
                              : kind < 9 ? RELAY_COMMAND_XON
                                         : RELAY_COMMAND_DROP;
      std::string body(pick(1, RELAY_MSG_MAX_BODY_V0), '\0');
      for (char &c : body) c = char(pick(0, 255));
      if (exit_send(command, body) == 0 && conflux_should_multiplex(command))
        sent.push_back({command, body});
    }
    run_network(true);
    // Deliver the legs' cells in a random interleaving, each leg in order.
    std::vector<size_t> next(n, 0);
    bool closed = false;
    for (;;) {
      std::vector<int> ready;
      for (int p = 0; p < n; ++p)
        if (next[p] < at_origin_[p].size())
          ready.push_back(p);
      if (ready.empty() || closed)
        break;
      const int p = ready[pick(0, ready.size() - 1)];
      client_receive(paths_[p], &at_origin_[p][next[p]++], &out);
      closed = paths_[p].origin->base_.marked_for_close;
      if (closed) {
        EXPECT_TRUE(small_queue);
        EXPECT_EQ(END_CIRC_REASON_RESOURCELIMIT,
                  paths_[p].origin->base_.mark_orig_reason);
      }
    }
    if (closed) {
      ASSERT_LE(out.size(), sent.size());
      EXPECT_TRUE(std::equal(out.begin(), out.end(), sent.begin()));
    } else {
      EXPECT_EQ(sent, out);
      EXPECT_EQ(0, smartlist_len(client_set()->ooo_q));
      EXPECT_EQ(0u, client_set()->ooo_q_alloc_cost);
    }
    networkstatus_clear_params_for_testing();
    reset_paths();
    EXPECT_EQ(0u, conflux_get_total_bytes_allocation());
    if (HasFailure())
      break;
  }
}

}  // namespace

namespace {

// DATA both ways over two legs through the real relays and the real
// receive path, one leg's cells held back for a while: the far end queues
// what arrives early and hands everything on in order once the held leg
// moves.
TEST_F(ConfluxOrder, DataBothWaysWithOneLegHeldBack) {
  link_set(2);
  road_path_t &a = paths_[0], &b = paths_[1];
  struct side_t {
    const char *name;
    conflux_t *sender, *receiver;
    congestion_control_t *cc_a, *cc_b;
    circuit_t *send_circ;
    crypt_path_t *hop;  // at the client
  };
  const side_t sides[] = {
      {"client to exit", client_set(), exit_set(), client_cc(a), client_cc(b),
       &a.origin->base_, hop(a, kHops - 1)},
      {"exit to client", exit_set(), client_set(),
       exit_of(a)->base_.ccontrol, exit_of(b)->base_.ccontrol,
       &exit_of(a)->base_, nullptr},
  };
  for (const side_t &side : sides) {
    SCOPED_TRACE(side.name);
    side.sender->alg = CONFLUX_ALG_LOWRTT;
    conflux_get_leg(side.sender, side.send_circ)->rtt_usec = 10000;
    for (conflux_leg_t *leg : smartlist_items<conflux_leg_t>(side.sender->legs))
      if (leg->circ != side.send_circ)
        leg->rtt_usec = 20000;
    const uint64_t delivered_before = side.receiver->last_seq_delivered;
    b.held = true;
    // Alternate the legs: the faster leg is full every other message.
    for (int i = 0; i < 6; ++i) {
      side.cc_a->inflight = (i % 2) ? side.cc_a->cwnd : 0;
      side.cc_b->inflight = 0;
      const std::string body = "message " + std::to_string(i);
      ASSERT_EQ(0, relay_send_command_from_edge(
                       kStream, side.send_circ, RELAY_COMMAND_DATA,
                       body.data(), body.size(), side.hop));
    }
    side.cc_a->inflight = side.cc_b->inflight = 0;
    run_network();
    // A's first message went through; the rest wait behind B's.
    EXPECT_EQ(delivered_before + 1, side.receiver->last_seq_delivered);
    EXPECT_GT(side.receiver->ooo_q_alloc_cost, 0u);
    b.held = false;
    run_network();
    EXPECT_EQ(delivered_before + 6, side.receiver->last_seq_delivered);
    EXPECT_EQ(0u, side.receiver->ooo_q_alloc_cost);
    EXPECT_EQ(0, smartlist_len(side.receiver->ooo_q));
  }
  EXPECT_EQ(0u, conflux_get_total_bytes_allocation());
}

}  // namespace
