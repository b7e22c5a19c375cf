// A client circuit built hop by hop through three relays in this process,
// over in-memory channels: CREATE_FAST to the first, then EXTEND2 handled
// by each relay before the new hop, answered with EXTENDED2, until the
// circuit opens and carries a message to its last hop.
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "core/crypto/onion_crypto.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/onion.h"
#include "core/or/relay_onion_keys.h"
#include "core/or/relay_road_fixture.h"
#include "feature/relay/relay_circuit_build.h"
#include "lib/net/address.h"

namespace {

// Relay I's identity and ntor keys.
struct test_relay_t : relay_onion_keys_t {
  uint8_t id[DIGEST_LEN];

  explicit test_relay_t(int i)
      : relay_onion_keys_t(id_of(i).data(), uint8_t(0x60 + i)) {
    memcpy(id, id_of(i).data(), DIGEST_LEN);
  }
  static std::array<uint8_t, DIGEST_LEN> id_of(int i) {
    std::array<uint8_t, DIGEST_LEN> id;
    id.fill(uint8_t(0x40 + i));
    return id;
  }

  // The relay at a public address; with its onion key unless FIRST, so
  // that the first hop is made with CREATE_FAST.
  extend_info_t *extend_info(bool first) const {
    vek_addr_t addr;
    vek_addr_parse(&addr, "93.184.216.34");
    return extend_info_new("relay", id, &ed,
                           first ? nullptr : &onion_pub, &addr, 9001,
                           nullptr);
  }
};

class ThreeHopBuild : public CircuitTest {
 protected:
  void SetUp() override {
    CircuitTest::SetUp();
    options_.get()->ORPort_set = 1;
    wire().clear();
    for (int i = 0; i < kHops; ++i) {
      relays_.push_back(std::make_unique<test_relay_t>(i));
      up_[i] = wire_channel();
      up_[i]->circ_id_type = CIRC_ID_TYPE_HIGHER;
      up_[i]->matches_target = [](channel_t *, const vek_addr_t *) {
        return 1;
      };
      up_[i]->matches_extend_info = [](channel_t *, extend_info_t *) {
        return 1;
      };
      channel_set_identity_digest(
          up_[i], reinterpret_cast<const char *>(relays_[i]->id),
          &relays_[i]->ed);
      down_[i] = wire_channel();
      down_[i]->circ_id_type = CIRC_ID_TYPE_LOWER;
    }
    origin_ = new_origin();
    if (!origin_->build_state)
      origin_->build_state = vek_new_zero<cpath_build_state_t>();
    origin_->build_state->desired_path_len = kHops;
    for (int i = 0; i < kHops; ++i) {
      extend_info_t *ei = relays_[i]->extend_info(i == 0);
      cpath_append_hop(&origin_->cpath, ei);
      extend_info_free(ei);
    }
    origin_->base_.n_chan = up_[0];
  }

  channel_t *wire_channel() {
    channel_t *chan = new_channel();
    chan->write_packed_cell = capture_packed;
    chan->has_queued_writes = [](channel_t *) { return 0; };
    return chan;
  }

  // Relay I answers a forwarded CREATE2 the way its worker would.
  void answer_create2(int i, const cell_t &cell) {
    create_cell_t request;
    ASSERT_EQ(0, create_cell_parse(&request, &cell));
    EXPECT_EQ(ONION_HANDSHAKE_TYPE_NTOR, request.handshake_type);
    or_circuit_t *circ = or_circuit_new(cell.circ_id, down_[i]);
    circ->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
    relay_circs_[i] = circ;
    created_cell_t created;
    memset(&created, 0, sizeof(created));
    circuit_params_t params;
    uint8_t keys[ONION_KEYS_TMP_MAX];
    size_t keys_len = sizeof(keys);
    uint8_t nonce[DIGEST_LEN];
    const int len = onion_skin_server_handshake(
        request.handshake_type, request.onionskin, request.handshake_len,
        relays_[i]->keys, nullptr, created.reply, sizeof(created.reply), keys,
        &keys_len, nonce, &params);
    ASSERT_GT(len, 0);
    created.cell_type = CELL_CREATED2;
    created.handshake_len = uint16_t(len);
    ASSERT_EQ(0, onionskin_answer(circ, &created, RELAY_CRYPTO_ALG_VEK1, keys,
                                  keys_len, nonce));
  }

  // Moves cells along every link until none moves: away from the origin
  // into relay I (whose worker is played by answer_create2), and back
  // toward the origin.
  void run_network() {
    for (bool moved = true; moved;) {
      moved = false;
      for (int i = 0; i < kHops; ++i) {
        moved |= carry_cells(up_[i], [&](cell_t &cell) {
          if (cell.command == CELL_CREATE2)
            answer_create2(i, cell);
          else
            command_process_cell(down_[i], &cell);
        });
        moved |= carry_cells(down_[i], [&](cell_t &cell) {
          command_process_cell(up_[i], &cell);
        });
      }
    }
  }
  crypt_path_t *hop(int i) {
    crypt_path_t *cp = origin_->cpath;
    while (i--) cp = cp->next;
    return cp;
  }
  log_capture logs_;
  std::vector<std::unique_ptr<test_relay_t>> relays_;
  channel_t *up_[kHops] = {};
  channel_t *down_[kHops] = {};
  origin_circuit_t *origin_ = nullptr;
  or_circuit_t *relay_circs_[kHops] = {};
};

TEST_F(ThreeHopBuild, ExtendsHopByHopUntilOpen) {
  ASSERT_EQ(0, circuit_send_next_onion_skin(origin_));
  EXPECT_EQ(CIRCUIT_STATE_BUILDING, origin_->base_.state);
  run_network();

  EXPECT_FALSE(origin_->base_.marked_for_close);
  for (int i = 0; i < kHops; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(CPATH_STATE_OPEN, hop(i)->state);
  }
  EXPECT_EQ(CIRCUIT_STATE_OPEN, origin_->base_.state);
  EXPECT_TRUE(origin_->opened_once);
  EXPECT_TRUE(logs_.has("circuit built!"));
  EXPECT_EQ(2, logs_.count("Got an extended cell! Yay."));
  // Each relay now knows the next one; the last knows none.
  ASSERT_NE(nullptr, relay_circs_[1]);
  ASSERT_NE(nullptr, relay_circs_[2]);
  EXPECT_EQ(up_[2], relay_circs_[1]->base_.n_chan);
  EXPECT_EQ(nullptr, relay_circs_[2]->base_.n_chan);

  // The keys agree end to end: a message for the last hop is recognised
  // there and counted against its window.
  std::string body(20, 'd');
  ASSERT_EQ(0, relay_send_command_from_edge(kStream, &origin_->base_,
                                            RELAY_COMMAND_DATA, body.data(),
                                            body.size(), hop(2)));
  run_network();
  EXPECT_EQ(999, relay_circs_[2]->base_.deliver_window);
  EXPECT_EQ(1000, relay_circs_[1]->base_.deliver_window);
  EXPECT_FALSE(origin_->base_.marked_for_close);
}

}  // namespace
