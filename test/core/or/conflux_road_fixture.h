// Test fixture for multipath sets over the relay-cell road: up to four
// three-hop paths in one process, each an origin circuit and its three
// relays' circuits joined by in-memory channels (relay_road_fixture.h),
// with congestion control on the origin's last hop and on the last
// relay's circuit. The last relays are the exit side of the sets, the
// origins the client side. The monotonic clock stands still except that
// every cell moved one link takes a millisecond.
#pragma once

#include <array>
#include <cstring>
#include <vector>

#include "relay_road_fixture.h"
#include "core/crypto/circuit_params.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitstats.h"
#include "core/or/conflux/conflux.h"
#include "core/or/conflux/conflux_cell.h"
#include "core/or/conflux/conflux_params.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/conflux/conflux_pool_internal.h"
#include "core/or/conflux/conflux_st.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/flow/congestion_control_st.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "support/mono_test_clock.h"

inline constexpr int kMaxPaths = 8;

struct road_path_t {
  channel_t *up[kHops];
  channel_t *down[kHops];
  origin_circuit_t *origin;
  or_circuit_t *relays[kHops];
  bool held = false;  // its cells stay where they are
};

class ConfluxRoad : public CircuitTest {
 protected:
  void SetUp() override {
    CircuitTest::SetUp();
    wire().clear();
    mono_test_clock::install();
    mono_test_clock::advance_msec(1);
    options_.get()->ConfluxEnabled = 1;
    conflux_params_new_consensus(nullptr);
    conflux_pool_init();
    // Legs answering within the starting build timeout count as fast.
    circuit_build_times_init(get_circuit_build_times_mutable());
    memset(nonce_, 0xA5, sizeof(nonce_));
  }
  void TearDown() override {
    if (getenv("CFX_DEBUG"))
      for (const captured_log_t &e : debug_logs_.all())
        fprintf(stderr, "LOG %d %s\n", e.severity, e.msg.c_str());
    conflux_notify_shutdown();
    CircuitTest::TearDown();
    conflux_pool_free_all();
    conflux_pool_init();
    networkstatus_clear_params_for_testing();
    conflux_params_new_consensus(nullptr);
    mono_test_clock::remove();
  }

  // A new open path whose origin has PURPOSE.
  road_path_t &add_path(uint8_t purpose = CIRCUIT_PURPOSE_CONFLUX_UNLINKED) {
    const scheme_t &s = kSchemes[0];
    road_path_t &p = paths_[n_paths_++];
    for (int i = 0; i < kHops; ++i) {
      p.up[i] = wire_channel();
      p.down[i] = wire_channel();
    }
    p.origin = new_origin(purpose);
    extend_info_t *ei = extend_info_new("hop", nullptr, nullptr, nullptr,
                                        nullptr, 0, nullptr);
    for (int i = 0; i < kHops; ++i) {
      cpath_append_hop(&p.origin->cpath, ei);
      const std::vector<uint8_t> k = keys_for(i, s.key_len);
      crypt_path_t *h = hop(p, i);
      EXPECT_EQ(0, cpath_init_circuit_crypto(s.client_alg, h, k.data(),
                                             k.size()));
      h->state = CPATH_STATE_OPEN;
      h->relay_cell_format = s.format;
      p.relays[i] = or_circuit_new(uint32_t(100 + i), p.down[i]);
      p.relays[i]->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
      EXPECT_EQ(0, relay_crypto_init(s.relay_alg, &p.relays[i]->crypto,
                                     k.data(), k.size()));
      p.relays[i]->relay_cell_format = s.format;
      circuit_set_state(&p.relays[i]->base_, CIRCUIT_STATE_OPEN);
      if (i + 1 < kHops)
        circuit_set_n_circid_chan(&p.relays[i]->base_, uint32_t(101 + i),
                                  p.up[i + 1]);
    }
    extend_info_free(ei);
    circuit_set_n_circid_chan(&p.origin->base_, 100, p.up[0]);
    circuit_set_state(&p.origin->base_, CIRCUIT_STATE_OPEN);
    hop(p, kHops - 1)->ccontrol = new_cc();
    exit_of(p)->base_.ccontrol = new_cc();
    return p;
  }
  // A congestion-control state as an agreed handshake makes it.
  static congestion_control_t *new_cc() {
    circuit_params_t params{};
    params.cc_enabled = true;
    params.sendme_inc_cells = 31;
    return congestion_control_new(&params, CC_PATH_EXIT);
  }
  // A client leg of NONCE on a new path, launched as the launcher does.
  road_path_t &add_client_leg(const uint8_t *nonce) {
    road_path_t &p = add_path();
    p.origin->base_.conflux_pending_nonce =
        static_cast<uint8_t *>(vek_memdup(nonce, CONFLUX_NONCE_LEN));
    conflux_unlinked_t *unlinked = unlinked_get_or_create(nonce, true);
    ++unlinked->cfx->num_leg_launch;
    unlinked_leg_add(unlinked, &p.origin->base_);
    return p;
  }
  // Links N client legs of nonce_ over N new paths; all open at once.
  void link_set(int n) {
    for (int i = 0; i < n; ++i) add_client_leg(nonce_);
    for (int i = 0; i < n; ++i) conflux_circuit_has_opened(paths_[i].origin);
    run_network();
  }

  // Frees every path and set, as at exit, for the next round of a test.
  void reset_paths() {
    conflux_notify_shutdown();
    circuit_free_all();
    conflux_pool_free_all();
    conflux_pool_init();
    for (std::vector<cell_t> &q : at_origin_) q.clear();
    wire().clear();
    n_paths_ = 0;
  }

  static crypt_path_t *hop(road_path_t &p, int i) {
    crypt_path_t *cp = p.origin->cpath;
    while (i--) cp = cp->next;
    return cp;
  }
  static or_circuit_t *exit_of(road_path_t &p) { return p.relays[kHops - 1]; }
  static congestion_control_t *client_cc(road_path_t &p) {
    return hop(p, kHops - 1)->ccontrol;
  }

  channel_t *wire_channel() {
    channel_t *chan = new_channel();
    chan->write_packed_cell = capture_packed;
    chan->has_queued_writes = [](channel_t *) { return 0; };
    return chan;
  }

  // Moves every queued cell of the paths not held one link on, until
  // nothing moves. CAPTURE keeps cells reaching origins in at_origin_
  // (by path) instead of delivering them.
  void run_network(bool capture = false) {
    for (bool moved = true; moved;) {
      moved = false;
      for (int p = 0; p < n_paths_; ++p) {
        if (paths_[p].held)
          continue;
        for (int i = 0; i < kHops; ++i) {
          moved |= flush(paths_[p].up[i], paths_[p].down[i], -1);
          moved |= flush(paths_[p].down[i], paths_[p].up[i],
                         capture && i == 0 ? p : -1);
        }
      }
    }
  }
  bool flush(channel_t *from, channel_t *to, int capture_path) {
    return carry_cells(from, [&](cell_t &cell) {
      mono_test_clock::advance_msec(1);
      if (capture_path >= 0)
        at_origin_[capture_path].push_back(cell);
      else
        command_process_cell(to, &cell);
    });
  }
  // The origin of path P peels and decodes captured CELL; the hop it came
  // from in *FROM.
  relay_msg_t open_at_origin(road_path_t &p, cell_t *cell,
                             crypt_path_t **from) {
    bool recognized = false;
    EXPECT_EQ(0, relay_decrypt_cell(&p.origin->base_, cell, CELL_DIRECTION_IN,
                                    from, &recognized));
    EXPECT_TRUE(recognized);
    relay_msg_t msg{};
    EXPECT_EQ(0, relay_msg_decode_cell_in_place(kSchemes[0].format, cell,
                                                &msg));
    return msg;
  }

  conflux_t *client_set() { return linked_pool_get(nonce_, true); }
  conflux_t *exit_set() { return linked_pool_get(nonce_, false); }

  std::array<road_path_t, kMaxPaths> paths_;
  int n_paths_ = 0;
  std::array<std::vector<cell_t>, kMaxPaths> at_origin_;
  uint8_t nonce_[CONFLUX_NONCE_LEN];
  log_capture debug_logs_;
};
