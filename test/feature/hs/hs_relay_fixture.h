// Test fixture for the relay side of the onion-service cells: one-hop
// circuits ("legs") from an in-process origin to this relay, keyed in the
// classic scheme over in-memory channels. A leg's messages reach the relay
// through the real cell dispatcher; the relay's answers are captured at the
// origin and decoded there. The outcome counters are read as differences.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/or/relay_road_fixture.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/relay/relay_metrics.h"

class HsRelay : public CircuitTest {
 protected:
  struct leg_t {
    origin_circuit_t *origin;
    or_circuit_t *relay;
    channel_t *up;    // origin -> relay
    channel_t *down;  // relay -> origin
  };
  // A relay message decoded at the origin.
  struct answer_t {
    uint8_t command;
    std::vector<uint8_t> body;
    const crypt_path_t *from;  // the hop that sent it
  };

  void SetUp() override {
    CircuitTest::SetUp();
    wire().clear();
    hs_circuitmap_init();
  }
  void TearDown() override {
    CircuitTest::TearDown();
    hs_circuitmap_free_all();
  }

  leg_t new_leg() {
    leg_t leg{};
    leg.up = wire_channel();
    leg.down = wire_channel();
    leg.origin = new_origin();
    extend_info_t *ei = extend_info_new("hop", nullptr, nullptr, nullptr,
                                        nullptr, 0, nullptr);
    cpath_append_hop(&leg.origin->cpath, ei);
    extend_info_free(ei);
    const std::vector<uint8_t> k = keys_for(int(legs_.size()), 72);
    EXPECT_EQ(0, cpath_init_circuit_crypto(0, leg.origin->cpath, k.data(),
                                           k.size()));
    leg.origin->cpath->state = CPATH_STATE_OPEN;
    leg.relay = or_circuit_new(uint32_t(200 + legs_.size()), leg.down);
    leg.relay->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
    EXPECT_EQ(0, relay_crypto_init(0, &leg.relay->crypto, k.data(), k.size()));
    circuit_set_state(&leg.relay->base_, CIRCUIT_STATE_OPEN);
    circuit_set_n_circid_chan(&leg.origin->base_, uint32_t(200 + legs_.size()),
                              leg.up);
    circuit_set_state(&leg.origin->base_, CIRCUIT_STATE_OPEN);
    legs_.push_back(leg);
    return leg;
  }

  // Sends COMMAND with BODY from LEG's origin (to its hop HOP, default the
  // relay) and lets every queued cell
  // of every leg move; answers reaching an origin are kept for answers().
  void send(const leg_t &leg, uint8_t command,
            const std::vector<uint8_t> &body, crypt_path_t *hop = nullptr) {
    ASSERT_EQ(0, relay_send_command_from_edge(
                     0, &leg.origin->base_, command,
                     reinterpret_cast<const char *>(body.data()), body.size(),
                     hop ? hop : leg.origin->cpath));
    run();
  }
  void run() {
    for (bool moved = true; moved;) {
      moved = false;
      for (const leg_t &l : legs_) {
        moved |= carry_cells(l.up, [&](cell_t &cell) {
          command_process_cell(l.down, &cell);
        });
        moved |= carry_cells(l.down, [&](cell_t &cell) {
          captured_[l.origin].push_back(cell);
        });
      }
    }
  }
  // The messages that reached LEG's origin since the last call.
  std::vector<answer_t> answers(const leg_t &leg) {
    std::vector<answer_t> out;
    for (cell_t &cell : captured_[leg.origin]) {
      if (cell.command != CELL_RELAY) continue;  // a DESTROY
      crypt_path_t *from = nullptr;
      bool recognized = false;
      EXPECT_EQ(0, relay_decrypt_cell(&leg.origin->base_, &cell,
                                      CELL_DIRECTION_IN, &from, &recognized));
      EXPECT_TRUE(recognized);
      relay_msg_t msg{};
      EXPECT_EQ(0, relay_msg_decode_cell_in_place(RELAY_CELL_FORMAT_CLASSIC,
                                                  &cell, &msg));
      out.push_back({msg.command,
                     std::vector<uint8_t>(msg.body, msg.body + msg.length),
                     from});
    }
    captured_[leg.origin].clear();
    return out;
  }
  static bool closed(const leg_t &leg) {
    return leg.relay->base_.marked_for_close != 0;
  }

 private:
  channel_t *wire_channel() {
    channel_t *chan = new_channel();
    chan->write_packed_cell = capture_packed;
    chan->has_queued_writes = [](channel_t *) { return 0; };
    return chan;
  }
  std::vector<leg_t> legs_;
  std::map<const origin_circuit_t *, std::vector<cell_t>> captured_;
};

// The counters of one outcome enumeration, read before and compared after.
template <typename E, size_t N>
struct counter_snapshot {
  uint64_t (*get)(E);
  std::array<uint64_t, N> before{};
  explicit counter_snapshot(uint64_t (*g)(E)) : get(g) {
    for (size_t i = 0; i < N; ++i) before[i] = get(E(i));
  }
  // The increase of each outcome since the snapshot.
  std::array<uint64_t, N> delta() const {
    std::array<uint64_t, N> d{};
    for (size_t i = 0; i < N; ++i) d[i] = get(E(i)) - before[i];
    return d;
  }
  // Exactly one count, of ACTION.
  bool only(E action) const {
    std::array<uint64_t, N> want{};
    want[size_t(action)] = 1;
    return delta() == want;
  }
};
using est_intro_counts =
    counter_snapshot<relay_est_intro_action_t, EST_INTRO_ACTION_COUNT_>;
using intro1_counts =
    counter_snapshot<relay_intro1_action_t, INTRO1_ACTION_COUNT_>;
using est_rend_counts =
    counter_snapshot<relay_est_rend_action_t, EST_REND_ACTION_COUNT_>;
using rend1_counts =
    counter_snapshot<relay_rend1_action_t, REND1_ACTION_COUNT_>;
