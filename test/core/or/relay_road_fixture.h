// Test fixture for the relay-cell road: an origin circuit with three hops
// and the three relays' circuits, joined by in-memory channels and keyed
// pairwise, in the scheme the test parameter names. Cells leave through
// the real queues and multiplexers and arrive through the cell dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "circuit_test_util.h"
#include "core/mainloop/cell_stats.h"
#include "core/mainloop/connection.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/cell_wire.h"
#include "core/or/channel/command.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_crypto_circuit.h"
#include "lib/buf/buffers.h"


inline constexpr int kHops = 3;
inline constexpr uint16_t kStream = 5;

struct scheme_t {
  const char *name;
  int client_alg, relay_alg;
  size_t key_len;
  relay_cell_fmt_t format;
};
inline const scheme_t kSchemes[] = {
    {"vek1", 0, 0, 72, RELAY_CELL_FORMAT_CLASSIC},
    {"CGO", 3, 4, 160, RELAY_CELL_FORMAT_TAGGED},
};

// A BEGIN body: TARGET ("host:port"), its NUL, and FLAGS in four
// big-endian bytes when not 0.
inline std::string begin_body(const std::string &target, uint32_t flags = 0) {
  std::string body = target;
  body.push_back('\0');
  if (flags) {
    for (int shift = 24; shift >= 0; shift -= 8)
      body += char((flags >> shift) & 0xff);
  }
  return body;
}

// A relay message of COMMAND on STREAM carrying BODY (borrowed: it must
// outlive the message).
inline relay_msg_t relay_message_of(uint8_t command, uint16_t stream,
                                    const std::string &body) {
  relay_msg_t msg{};
  msg.command = command;
  msg.stream_id = stream;
  msg.length = uint16_t(body.size());
  msg.body = reinterpret_cast<const uint8_t *>(body.data());
  return msg;
}

inline std::vector<uint8_t> keys_for(int hop, size_t len) {
  std::vector<uint8_t> k(len);
  for (size_t i = 0; i < len; ++i) k[i] = uint8_t(hop * 31 + i * 13 + 1);
  return k;
}

// Cells written on each in-memory channel, oldest first.
inline std::map<const channel_t *, std::deque<cell_t>> &wire() {
  static std::map<const channel_t *, std::deque<cell_t>> w;
  return w;
}

inline int capture_packed(channel_t *chan, packed_cell_t *packed) {
  cell_t cell;
  cell_unpack(&cell, reinterpret_cast<const uint8_t *>(packed->body),
              chan->wide_circ_ids);
  wire()[chan].push_back(cell);
  return 0;
}

// Flushes FROM's queues and hands each cell written to DELIVER, oldest
// first; whether any moved.
template <typename F>
bool carry_cells(channel_t *from, F deliver) {
  channel_flush_from_first_active_circuit(from, 1000);
  auto &cells = wire()[from];
  const bool moved = !cells.empty();
  while (!cells.empty()) {
    cell_t cell = cells.front();
    cells.pop_front();
    deliver(cell);
  }
  return moved;
}

class RelayRoad : public CircuitTest,
                  public ::testing::WithParamInterface<scheme_t> {
 protected:
  void SetUp() override {
    CircuitTest::SetUp();
    wire().clear();
    const scheme_t &s = GetParam();
    for (int i = 0; i < kHops; ++i) {
      up_[i] = wire_channel();
      down_[i] = wire_channel();
    }
    origin_ = new_origin();
    extend_info_t *ei = extend_info_new("hop", nullptr, nullptr, nullptr,
                                        nullptr, 0, nullptr);
    for (int i = 0; i < kHops; ++i) {
      cpath_append_hop(&origin_->cpath, ei);
      const std::vector<uint8_t> k = keys_for(i, s.key_len);
      ASSERT_EQ(0, cpath_init_circuit_crypto(s.client_alg, hop(i), k.data(),
                                             k.size()));
      hop(i)->state = CPATH_STATE_OPEN;
      hop(i)->relay_cell_format = s.format;
      relays_[i] = or_circuit_new(uint32_t(100 + i), down_[i]);
      relays_[i]->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
      ASSERT_EQ(0, relay_crypto_init(s.relay_alg, &relays_[i]->crypto,
                                     k.data(), k.size()));
      relays_[i]->relay_cell_format = s.format;
      relays_[i]->relay_early_left = 8;
      circuit_set_state(&relays_[i]->base_, CIRCUIT_STATE_OPEN);
      if (i + 1 < kHops)
        circuit_set_n_circid_chan(&relays_[i]->base_, uint32_t(101 + i),
                                  up_[i + 1]);
    }
    extend_info_free(ei);
    circuit_set_n_circid_chan(&origin_->base_, 100, up_[0]);
    circuit_set_state(&origin_->base_, CIRCUIT_STATE_OPEN);
  }

  channel_t *wire_channel() {
    channel_t *chan = new_channel();
    chan->write_packed_cell = capture_packed;
    chan->has_queued_writes = [](channel_t *) { return 0; };
    return chan;
  }
  crypt_path_t *hop(int i) {
    crypt_path_t *cp = origin_->cpath;
    while (i--) cp = cp->next;
    return cp;
  }

  // Moves every queued cell one link on, repeatedly, until nothing moves.
  // Cells on up_[i] reach relay i; cells on down_[i] reach the circuit
  // before relay i. CAPTURE_AT_ORIGIN keeps cells reaching the origin in
  // at_origin_ instead of delivering them.
  void run_network(bool capture_at_origin = false) {
    for (bool moved = true; moved;) {
      moved = false;
      for (int i = 0; i < kHops; ++i) {
        moved |= flush(up_[i], down_[i], false);
        moved |= flush(down_[i], up_[i], capture_at_origin && i == 0);
      }
    }
  }
  // Flushes FROM's queues and hands each cell to the dispatcher on TO.
  bool flush(channel_t *from, channel_t *to, bool capture) {
    return carry_cells(from, [&](cell_t &cell) {
      if (capture)
        at_origin_.push_back(cell);
      else
        command_process_cell(to, &cell);
    });
  }
  // The origin peels and decodes one captured cell.
  relay_msg_t open_at_origin(cell_t *cell, crypt_path_t **from) {
    bool recognized = false;
    EXPECT_EQ(0, relay_decrypt_cell(&origin_->base_, cell, CELL_DIRECTION_IN,
                                    from, &recognized));
    EXPECT_TRUE(recognized);
    relay_msg_t msg{};
    EXPECT_EQ(0, relay_msg_decode_cell_in_place(GetParam().format, cell,
                                                &msg));
    return msg;
  }

  int send_to_hop(int k, uint8_t command, size_t len,
                  uint16_t stream = kStream) {
    std::string body(len, 'x');
    return relay_send_command_from_edge(stream, &origin_->base_, command,
                                        body.data(), body.size(), hop(k));
  }

  channel_t *up_[kHops];
  channel_t *down_[kHops];
  origin_circuit_t *origin_ = nullptr;
  or_circuit_t *relays_[kHops] = {};
  std::vector<cell_t> at_origin_;
};

