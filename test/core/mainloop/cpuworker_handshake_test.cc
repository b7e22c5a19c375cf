// Real ntor and ntor v3 handshakes through the worker pool and the reply
// queue on the event base: a relay with keys on disk answers a client's
// CREATE2 and installs what ntor v3 negotiated, and
// the worker threads' key snapshots follow an onion-key rotation.
#include <cstring>
#include <vector>

#include "app/config/datadir.h"
#include "app/config/datadir_lock.h"
#include "app/config/statefile.h"
#include "core/crypto/onion_crypto.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/versions/protover_summary.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/relay/cell_queue.h"
#include "core/or/channel/cell_wire.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/flow/congestion_control_st.h"
#include "cpuworker_fixture.h"
#include "feature/relay/router.h"
#include "feature/relay/router_keys_internal.h"
#include "feature/relay/routerkeys.h"
#include "lib/container/map.h"
#include "feature/stats/bwhist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/string/util_string.h"
#include "support/temp_dir.h"

namespace {

class CpuworkerHandshakeTest : public CpuworkerTest {
 protected:
  void SetUp() override {
    CpuworkerTest::SetUp();
    or_options_t *o = options_.get();
    o->command = CMD_RUN;
    o->ORPort_set = 1;
    o->DataDirectory_ = vek_strdup(dir_.path().c_str());
    o->KeyDirectory_ = vek_strdup(dir_.sub("keys").c_str());
    ASSERT_EQ(0, create_keys_directory(o));
    bwhist_init();  // as at start-up, before the state is loaded
    ASSERT_EQ(0, or_state_load());
    crypto_pk_t *id = crypto_pk_new();
    ASSERT_EQ(0, crypto_pk_generate_key(id));
    set_server_identity_key(id);
    ASSERT_EQ(0, router_load_onion_keys(o, time(nullptr)));
    ASSERT_GE(load_ed_keys(o, time(nullptr)), 0);
    ASSERT_NE(nullptr, get_master_identity_key());
    crypto_pk_get_digest(get_server_identity_key(),
                         reinterpret_cast<char *>(rsa_id_));
  }
  void TearDown() override {
    CpuworkerTest::TearDown();
    routerkeys_free_all();
    router_free_all();
    or_state_free_all();
    bwhist_free_all();
    release_lockfile();
  }

  // The relay's ntor public keys now held.
  static std::vector<curve25519_public_key_t> ntor_keys() {
    std::vector<curve25519_public_key_t> out;
    digest256map_t *map = construct_ntor_key_map();
    for (digest256map_iter_t *it = digest256map_iter_init(map);
         !digest256map_iter_done(it); it = digest256map_iter_next(map, it)) {
      const uint8_t *key = nullptr;
      void *val = nullptr;
      digest256map_iter_get(it, &key, &val);
      out.push_back(static_cast<curve25519_keypair_t *>(val)->pubkey);
    }
    ntor_key_map_free(map);
    return out;
  }

  struct outcome_t {
    bool opened = false;
    bool client_agrees = false;  // same circuit nonce on both sides
    circuit_params_t client_params{};
    uint8_t relay_cell_format = 0;
    int relay_sendme_inc = 0;  // of the relay circuit's state; 0 for none
  };

  // The relay as a client sees it, offering what the flags say.
  extend_info_t *relay_info(const curve25519_public_key_t &onion_key,
                            bool cc, bool cgo) const {
    protover_summary_flags_t pv{};
    pv.supports_ntor_v3 = true;
    pv.supports_congestion_control = cc;
    pv.supports_relay_v5_v6_flowctrl = cgo;
    return extend_info_new("relay", rsa_id_, get_master_identity_key(),
                           &onion_key, nullptr, 0, &pv);
  }

  // Sends a CREATE2 of handshake TYPE made for ONION_KEY through the pool
  // and completes the client's side with the answer the circuit queued.
  outcome_t handshake(const curve25519_public_key_t &onion_key,
                      int type = ONION_HANDSHAKE_TYPE_NTOR, bool cc = false,
                      bool cgo = false) {
    outcome_t out;
    extend_info_t *ei = relay_info(onion_key, cc, cgo);
    onion_handshake_state_t state{};
    uint8_t skin[CREATE2_MAX_HANDSHAKE_LEN];
    const int len = onion_skin_create(type, ei, &state, skin, sizeof(skin));
    extend_info_free_(ei);
    EXPECT_GT(len, 0);
    auto *cell = vek_new_zero<create_cell_t>();
    create_cell_init(cell, CELL_CREATE2, uint16_t(type), uint16_t(len), skin);
    or_circuit_t *circ = pending_circuit();
    EXPECT_EQ(0, assign_onionskin_to_cpuworker(circ, cell));
    EXPECT_TRUE(wait_for([&] {
      return circ->base_.state == CIRCUIT_STATE_OPEN ||
             circ->base_.marked_for_close;
    }));
    out.opened = circ->base_.state == CIRCUIT_STATE_OPEN &&
                 !circ->base_.marked_for_close;
    out.relay_cell_format = circ->relay_cell_format;
    if (circ->base_.ccontrol)
      out.relay_sendme_inc = circ->base_.ccontrol->sendme_inc;
    if (out.opened)
      out.client_agrees = client_agrees(circ, type, &state, &out);
    onion_handshake_state_release(&state);
    return out;
  }

  // Reads the queued CREATED2 and completes the client's side with it.
  static bool client_agrees(or_circuit_t *circ, int type,
                            onion_handshake_state_t *state, outcome_t *out) {
    packed_cell_t *packed = cell_queue_pop(&circ->p_chan_cells);
    if (!packed)
      return false;
    cell_t cell;
    cell_unpack(&cell, reinterpret_cast<const uint8_t *>(packed->body),
                true);
    packed_cell_free(packed);
    created_cell_t created;
    if (cell.circ_id != circ->p_circ_id ||
        created_cell_parse(&created, &cell) < 0 ||
        created.cell_type != CELL_CREATED2)
      return false;
    uint8_t keys[224], nonce[DIGEST_LEN];
    size_t keys_len = sizeof(keys);
    const char *msg = nullptr;
    if (onion_skin_client_handshake(type, state, created.reply,
                                    created.handshake_len, keys, &keys_len,
                                    nonce, &out->client_params, &msg) < 0)
      return false;
    return memcmp(nonce, circ->rend_circ_nonce, DIGEST_LEN) == 0;
  }

  temp_dir dir_;
  uint8_t rsa_id_[DIGEST_LEN];
};

TEST_F(CpuworkerHandshakeTest, HandshakesAreAnsweredThroughTheReplyQueue) {
  start_pool(1);
  const auto keys = ntor_keys();
  ASSERT_EQ(1u, keys.size());
  log_capture logs;
  struct row_t {
    const char *name;
    int type;
    bool cc, cgo;
    uint8_t relay_cell_format;
  } rows[] = {
      {"ntor", ONION_HANDSHAKE_TYPE_NTOR, false, false, 0},
      {"ntor v3", ONION_HANDSHAKE_TYPE_NTOR_V3, false, false, 0},
      {"ntor v3 with congestion control", ONION_HANDSHAKE_TYPE_NTOR_V3, true,
       false, 0},
      {"ntor v3 with the tagged cell format", ONION_HANDSHAKE_TYPE_NTOR_V3,
       true, true, 1},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    outcome_t o = handshake(keys[0], row.type, row.cc, row.cgo);
    EXPECT_TRUE(o.opened) << logs.dump();
    EXPECT_TRUE(o.client_agrees);
    EXPECT_EQ(row.cc, o.client_params.cc_enabled);
    EXPECT_EQ(row.relay_cell_format, o.relay_cell_format);
    EXPECT_EQ(row.cc ? int(cc_sendme_inc) : 0, o.relay_sendme_inc);
  }
  EXPECT_EQ(4u, logs.count("onionskin_answer succeeded. Yay."));
}

TEST_F(CpuworkerHandshakeTest, SnapshotsAreReplacedOnKeyRotation) {
  start_pool(1);
  const curve25519_public_key_t first = ntor_keys().at(0);
  ASSERT_EQ(1, rotate_onion_key());
  curve25519_public_key_t second{};
  for (const curve25519_public_key_t &k : ntor_keys())
    if (memcmp(k.public_key, first.public_key, 32) != 0)
      second = k;

  ASSERT_FALSE(fast_mem_is_zero(reinterpret_cast<const char *>(
                                     second.public_key),
                                 sizeof(second.public_key)));

  // The threads still hold the snapshot from before the rotation: they
  // answer the unknown key with their dummy key, which the client rejects.
  outcome_t stale = handshake(second);
  EXPECT_FALSE(stale.client_agrees);

  cpuworkers_rotate_keyinfo();
  struct row_t {
    const char *name;
    const curve25519_public_key_t *key;
  } rows[] = {{"the new key", &second}, {"the previous key", &first}};
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Both threads answer once each, so every snapshot is exercised.
    for (int i = 0; i < 4; ++i) {
      outcome_t o = handshake(*row.key);
      EXPECT_TRUE(o.opened);
      EXPECT_TRUE(o.client_agrees);
    }
  }
}

}  // namespace
