// The client's onion skins made from a relay's extend info: every
// handshake the relay answers completes with equal keys and the parameters
// the hop's capabilities call for; what cannot be asked is refused. And the
// relay's key snapshot needs its Ed25519 identity.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "core/crypto/onion_crypto.h"
#include "core/crypto/onion_ntor_v3.h"
#include "core/crypto/onion_test_keys.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/versions/protover_summary.h"

namespace {

using evp_ref::bytes;
using namespace onion_test;

const circuit_params_t kSkinNsParams = {false, true, CC_SENDME_INC_DFLT, 0, 0};
// Room for any onion skin or reply in a cell.
constexpr size_t kRoom = 505;

struct ei_deleter {
  void operator()(extend_info_t *ei) const { extend_info_free_(ei); }
};
using ei_ptr = std::unique_ptr<extend_info_t, ei_deleter>;

// The test relay, offering what FLAGS say; NTOR_KEY false leaves its ntor
// key out, ED false its Ed25519 identity.
ei_ptr relay_info(bool cc, bool cgo, bool v3, bool ntor_key = true,
                  bool ed = true) {
  protover_summary_flags_t pv{};
  pv.supports_congestion_control = cc;
  pv.supports_relay_v5_v6_flowctrl = cgo;
  pv.supports_ntor_v3 = v3;
  const curve25519_public_key_t b = public_of(rfc_bob_public());
  ed25519_public_key_t ed_id;
  memcpy(ed_id.pubkey, relay_keys::ed_id().data(), 32);
  return ei_ptr(extend_info_new("relay", relay_keys::rsa_id().data(),
                                ed ? &ed_id : nullptr,
                                ntor_key ? &b : nullptr, nullptr, 0, &pv));
}

struct client_state {
  onion_handshake_state_t state{};
  ~client_state() { onion_handshake_state_release(&state); }
};

TEST(OnionSkinCreate, EveryHandshakeCompletesWithTheRelay) {
  struct row_t {
    const char *name;
    int type;
    bool cc, cgo;
    size_t key_len;
  };
  const row_t rows[] = {
      {"CREATE_FAST", ONION_HANDSHAKE_TYPE_FAST, false, false, 72},
      {"ntor", ONION_HANDSHAKE_TYPE_NTOR, false, false, 72},
      {"ntor v3 to a hop without congestion control",
       ONION_HANDSHAKE_TYPE_NTOR_V3, false, false, 72},
      {"ntor v3 asking for congestion control", ONION_HANDSHAKE_TYPE_NTOR_V3,
       true, false, 72},
      {"ntor v3 asking for CGO as well", ONION_HANDSHAKE_TYPE_NTOR_V3, true,
       true, 160},
  };
  relay_keys relay;
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    ei_ptr ei = relay_info(row.cc, row.cgo, true);
    client_state c;
    uint8_t skin[kRoom];
    const int skin_len =
        onion_skin_create(row.type, ei.get(), &c.state, skin, sizeof(skin));
    ASSERT_GT(skin_len, 0);
    EXPECT_EQ(row.type, c.state.tag);
    EXPECT_EQ(row.cc, c.state.circ_params.cc_requested);
    EXPECT_EQ(row.cgo ? uint32_t(RELAY_CRYPTO_ALG_CGO_CLIENT) : 0u,
              c.state.circ_params.crypto_alg);
    EXPECT_EQ(row.cgo ? 1u : 0u, c.state.circ_params.cell_format);

    uint8_t reply[kRoom], server_keys[224], client_keys[224];
    uint8_t server_nonce[DIGEST_LEN], client_nonce[DIGEST_LEN];
    size_t server_len = sizeof(server_keys), client_len = sizeof(client_keys);
    circuit_params_t server_params{}, client_params{};
    const int reply_len = onion_skin_server_handshake(
        row.type, skin, size_t(skin_len), relay.keys, &kSkinNsParams, reply,
        sizeof(reply), server_keys, &server_len, server_nonce, &server_params);
    ASSERT_GT(reply_len, 0);
    const char *msg = nullptr;
    ASSERT_EQ(0, onion_skin_client_handshake(
                     row.type, &c.state, reply, size_t(reply_len), client_keys,
                     &client_len, client_nonce, &client_params, &msg));
    EXPECT_EQ(row.key_len, client_len);
    EXPECT_EQ(server_len, client_len);
    EXPECT_EQ(0, memcmp(server_keys, client_keys, client_len));
    EXPECT_EQ(0, memcmp(server_nonce, client_nonce, DIGEST_LEN));
    EXPECT_EQ(row.cc, server_params.cc_enabled);
    EXPECT_EQ(row.cc, client_params.cc_enabled);
  }
}

TEST(OnionSkinCreate, Refusals) {
  struct row_t {
    const char *name;
    int type;
    std::function<ei_ptr()> info;
    size_t room;
  };
  const row_t rows[] = {
      {"TAP", ONION_HANDSHAKE_TYPE_TAP, [] { return relay_info(0, 0, 1); },
       kRoom},
      {"unknown type", 9, [] { return relay_info(0, 0, 1); }, kRoom},
      {"CREATE_FAST without room", ONION_HANDSHAKE_TYPE_FAST,
       [] { return relay_info(0, 0, 1); }, 19},
      {"ntor without an onion key", ONION_HANDSHAKE_TYPE_NTOR,
       [] { return relay_info(0, 0, 1, false); }, kRoom},
      {"ntor without room", ONION_HANDSHAKE_TYPE_NTOR,
       [] { return relay_info(0, 0, 1); }, 83},
      {"ntor v3 to a hop without it", ONION_HANDSHAKE_TYPE_NTOR_V3,
       [] { return relay_info(1, 1, 0); }, kRoom},
      {"ntor v3 without an Ed25519 identity", ONION_HANDSHAKE_TYPE_NTOR_V3,
       [] { return relay_info(1, 1, 1, true, false); }, kRoom},
      {"ntor v3 without room", ONION_HANDSHAKE_TYPE_NTOR_V3,
       [] { return relay_info(1, 1, 1); }, 128},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    ei_ptr ei = row.info();
    client_state c;
    uint8_t skin[kRoom];
    EXPECT_EQ(-1, onion_skin_create(row.type, ei.get(), &c.state, skin,
                                    row.room));
    EXPECT_EQ(0, c.state.tag);
  }
}

TEST(ServerOnionKeys, NoSnapshotWithoutAnEd25519Identity) {
  EXPECT_EQ(nullptr, server_onion_keys_new());
}

}  // namespace
