// The handshake entry points by type: both ends agree on keys, nonce and
// circuit parameters; the relay refuses what it must; the congestion-
// control answer is checked against the request.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/crypto/onion_crypto.h"
#include "core/crypto/onion_fast.h"
#include "core/crypto/onion_labels.h"
#include "core/crypto/onion_ntor.h"
#include "core/crypto/onion_ntor_v3.h"
#include "core/crypto/onion_test_keys.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/flow/congestion_control_st.h"
#include "quenlet/extension.h"

namespace {

using evp_ref::bytes;
using namespace onion_test;

// The relay's own settings as the worker receives them.
const circuit_params_t kNsParams = {false, true, CC_SENDME_INC_DFLT, 0, 0};

// The client's ntor v3 message: a congestion-control request and a
// subprotocol request with PAIRS, each when asked for.
bytes client_message(bool cc, const std::vector<bytes> *pairs) {
  qnl_extension_t *ext = qnl_extension_new();
  if (cc) {
    EXPECT_EQ(0, congestion_control_build_ext_request(ext));
  }
  if (pairs) {
    qnl_extension_field_t *f = qnl_extension_field_new();
    qnl_extension_field_set_field_type(f, NTOR3_EXT_FIELD_SUBPROTO);
    for (const bytes &p : *pairs)
      for (uint8_t b : p) qnl_extension_field_add_field(f, b);
    qnl_extension_field_set_field_len(
        f, uint8_t(qnl_extension_field_getlen_field(f)));
    qnl_extension_add_fields(ext, f);
    qnl_extension_set_num(ext, uint8_t(qnl_extension_getlen_fields(ext)));
  }
  bytes out(size_t(qnl_extension_encoded_len(ext)));
  EXPECT_EQ(ssize_t(out.size()), qnl_extension_encode(out.data(), out.size(), ext));
  qnl_extension_free(ext);
  return out;
}

// A client's state and onion skin for one handshake.
struct client_side {
  onion_handshake_state_t state{};
  bytes skin;
  ~client_side() { onion_handshake_state_release(&state); }
};

void make_fast(client_side *c) {
  c->skin.resize(CREATE_FAST_LEN);
  fast_onionskin_create(&c->state.u.fast, c->skin.data());
  c->state.tag = ONION_HANDSHAKE_TYPE_FAST;
}

void make_ntor(client_side *c, const bytes &onion_key) {
  const curve25519_public_key_t b = public_of(onion_key);
  c->skin.resize(NTOR_ONIONSKIN_LEN);
  ASSERT_EQ(0, onion_skin_ntor_create(relay_keys::rsa_id().data(), &b,
                                      &c->state.u.ntor, c->skin.data()));
  c->state.tag = ONION_HANDSHAKE_TYPE_NTOR;
}

void make_ntor3(client_side *c, const bytes &onion_key, const bytes &message,
                const circuit_params_t &asked,
                const bytes &ver = evp_ref::of(NTOR3_CIRC_VERIFICATION)) {
  const curve25519_public_key_t b = public_of(onion_key);
  uint8_t *skin = nullptr;
  size_t len = 0;
  ASSERT_EQ(0, onion_skin_ntor3_create(relay_keys::ed_id().data(), &b,
                                       ver.data(), ver.size(), message.data(),
                                       message.size(), &c->state.u.ntor3,
                                       &skin, &len));
  c->skin.assign(skin, skin + len);
  vek_free(skin);
  c->state.tag = ONION_HANDSHAKE_TYPE_NTOR_V3;
  c->state.circ_params = asked;
}

// What one run of both ends produced.
struct outcome {
  int server = -1;
  int client = -1;
  bytes server_keys, client_keys, server_nonce, client_nonce;
  circuit_params_t server_params{}, client_params{};
  const char *msg = nullptr;
};

// TAMPER may change the reply on its way to the client.
outcome run(client_side *c, const server_onion_keys_t *keys,
            int server_type = -1,
            const std::function<void(bytes &)> &tamper = {}) {
  outcome o;
  const int type = server_type < 0 ? c->state.tag : server_type;
  bytes reply(512);
  o.server_keys.assign(224, 0);
  o.server_nonce.assign(DIGEST_LEN, 0);
  size_t keys_len = o.server_keys.size();
  o.server = onion_skin_server_handshake(
      type, c->skin.data(), c->skin.size(), keys, &kNsParams, reply.data(),
      reply.size(), o.server_keys.data(), &keys_len, o.server_nonce.data(),
      &o.server_params);
  if (o.server < 0) return o;
  o.server_keys.resize(keys_len);
  reply.resize(size_t(o.server));
  if (tamper) tamper(reply);
  o.client_keys.assign(224, 0);
  o.client_nonce.assign(DIGEST_LEN, 0);
  keys_len = o.client_keys.size();
  o.client = onion_skin_client_handshake(
      c->state.tag, &c->state, reply.data(), reply.size(), o.client_keys.data(),
      &keys_len, o.client_nonce.data(), &o.client_params, &o.msg);
  o.client_keys.resize(keys_len);
  return o;
}

std::vector<bytes> relay_cgo_pair() { return {bytes{2, 6}}; }

TEST(OnionCrypto, BothEndsAgreeForEveryHandshake) {
  struct row {
    const char *name;
    std::function<void(client_side *)> make;
    size_t key_len;
    uint32_t server_alg;
    uint32_t cell_format;
    bool cc;
  };
  const circuit_params_t classic_cc = {true, true, 0, 0, 0};
  const circuit_params_t cgo = {true, true, 0, RELAY_CRYPTO_ALG_CGO_CLIENT, 1};
  const auto pairs = relay_cgo_pair();
  const row rows[] = {
      {"CREATE_FAST", make_fast, 72, 0, 0, false},
      {"ntor", [](client_side *c) { make_ntor(c, rfc_bob_public()); }, 72, 0,
       0, false},
      {"ntor v3, nothing asked",
       [](client_side *c) {
         make_ntor3(c, rfc_bob_public(), client_message(false, nullptr), {});
       },
       72, 0, 0, false},
      {"ntor v3, congestion control",
       [&](client_side *c) {
         make_ntor3(c, rfc_bob_public(), client_message(true, nullptr),
                    classic_cc);
       },
       72, 0, 0, true},
      {"ntor v3, congestion control and CGO",
       [&](client_side *c) {
         make_ntor3(c, rfc_bob_public(), client_message(true, &pairs), cgo);
       },
       160, RELAY_CRYPTO_ALG_CGO_RELAY, 1, true},
      {"ntor v3, empty subprotocol list",
       [&](client_side *c) {
         const std::vector<bytes> none;
         make_ntor3(c, rfc_bob_public(), client_message(true, &none),
                    classic_cc);
       },
       72, 0, 0, true},
  };
  relay_keys relay;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    client_side c;
    r.make(&c);
    const outcome o = run(&c, relay.keys);
    ASSERT_GT(o.server, 0);
    ASSERT_EQ(0, o.client) << (o.msg ? o.msg : "");
    EXPECT_EQ(r.key_len, o.server_keys.size());
    EXPECT_EQ(crypt_test::hex(o.server_keys), crypt_test::hex(o.client_keys));
    EXPECT_EQ(crypt_test::hex(o.server_nonce), crypt_test::hex(o.client_nonce));
    EXPECT_EQ(r.server_alg, o.server_params.crypto_alg);
    EXPECT_EQ(r.cell_format, o.server_params.cell_format);
    EXPECT_EQ(r.cc, o.server_params.cc_enabled);
    EXPECT_EQ(r.cc, o.client_params.cc_enabled);
    if (r.cc) {
      EXPECT_EQ(CC_SENDME_INC_DFLT, o.client_params.sendme_inc_cells);
      EXPECT_EQ(CC_SENDME_INC_DFLT, o.server_params.sendme_inc_cells);
    }

    // The keys drive the relay-cell crypto of both ends.
    relay_crypto_t client_crypto{}, relay_crypto{};
    const int client_alg = r.server_alg ? RELAY_CRYPTO_ALG_CGO_CLIENT : 0;
    ASSERT_EQ(0, relay_crypto_init(client_alg, &client_crypto,
                                   o.client_keys.data(), o.client_keys.size()));
    ASSERT_EQ(0, relay_crypto_init(int(o.server_params.crypto_alg),
                                   &relay_crypto, o.server_keys.data(),
                                   o.server_keys.size()));
    bytes body(509, 0);
    relay_crypt_client_originate(&client_crypto, 3, body.data());
    EXPECT_TRUE(relay_crypt_relay_forward(&relay_crypto, 3, body.data()));
    relay_crypto_clear(&client_crypto);
    relay_crypto_clear(&relay_crypto);
  }
}

TEST(OnionCrypto, TheNonceFollowsTheKeyMaterial) {
  relay_keys relay;
  client_side c;
  make_ntor(&c, rfc_bob_public());
  bytes reply(NTOR_REPLY_LEN), keys(72), nonce(DIGEST_LEN);
  size_t keys_len = keys.size();
  circuit_params_t params{};
  ASSERT_EQ(int(NTOR_REPLY_LEN),
            onion_skin_server_handshake(
                ONION_HANDSHAKE_TYPE_NTOR, c.skin.data(), c.skin.size(),
                relay.keys, &kNsParams, reply.data(), reply.size(),
                keys.data(), &keys_len, nonce.data(), &params));
  // The client's own expansion, 20 bytes longer, ends with the nonce.
  uint8_t expanded[72 + DIGEST_LEN];
  const char *msg = nullptr;
  ASSERT_EQ(0, onion_skin_ntor_client_handshake(c.state.u.ntor, reply.data(),
                                                expanded, sizeof(expanded),
                                                &msg));
  EXPECT_EQ(crypt_test::hex(keys), crypt_test::hex(expanded, 72));
  EXPECT_EQ(crypt_test::hex(nonce), crypt_test::hex(expanded + 72, DIGEST_LEN));
}

// Every way a handshake must fail, and the one key rotation that must not.
TEST(OnionCrypto, FailuresAndRefusals) {
  struct row {
    const char *name;
    std::function<void(const relay_keys &)> check;
  };
  const std::vector<bytes> twice = {bytes{2, 6}, bytes{2, 6}};
  const std::vector<bytes> old_version = {bytes{2, 5}};
  const std::vector<bytes> cgo = relay_cgo_pair();
  const circuit_params_t classic_cc = {true, true, 0, 0, 0};
  const row rows[] = {
      {"ntor: AUTH flipped fails with an empty message",
       [](const relay_keys &relay) {
         client_side c;
         make_ntor(&c, rfc_bob_public());
         const outcome o = run(&c, relay.keys, -1, [](bytes &reply) {
           reply[NTOR_REPLY_LEN - 1] ^= 1;
         });
         EXPECT_EQ(-1, o.client);
         EXPECT_EQ(nullptr, o.msg);
       }},
      {"ntor: unknown onion key answered with the dummy and rejected",
       [](const relay_keys &relay) {
         client_side c;
         make_ntor(&c, x25519_base(bytes(32, 0x77)));
         const outcome o = run(&c, relay.keys);
         EXPECT_EQ(int(NTOR_REPLY_LEN), o.server);
         EXPECT_EQ(-1, o.client);
       }},
      {"ntor: previous onion key still works",
       [](const relay_keys &relay) {
         client_side c;
         make_ntor(&c, relay.previous_public());
         const outcome o = run(&c, relay.keys);
         EXPECT_EQ(0, o.client);
         EXPECT_EQ(crypt_test::hex(o.server_keys), crypt_test::hex(o.client_keys));
       }},
      {"ntor v3: previous onion key still works",
       [&](const relay_keys &relay) {
         client_side c;
         make_ntor3(&c, relay.previous_public(), client_message(true, nullptr),
                    classic_cc);
         EXPECT_EQ(0, run(&c, relay.keys).client);
       }},
      {"ntor v3: unknown onion key",
       [&](const relay_keys &relay) {
         client_side c;
         make_ntor3(&c, x25519_base(bytes(32, 0x78)),
                    client_message(true, nullptr), classic_cc);
         EXPECT_EQ(-1, run(&c, relay.keys).server);
       }},
      {"ntor v3: another verification string",
       [&](const relay_keys &relay) {
         client_side c;
         make_ntor3(&c, rfc_bob_public(), client_message(true, nullptr),
                    classic_cc, evp_ref::from_str("other-string!!"));
         EXPECT_EQ(-1, run(&c, relay.keys).server);
       }},
      {"ntor: low-order client key",
       [](const relay_keys &relay) {
         client_side c;
         make_ntor(&c, rfc_bob_public());
         std::fill(c.skin.end() - 32, c.skin.end(), 0);
         EXPECT_EQ(-1, run(&c, relay.keys).server);
       }},
      {"ntor v3: low-order client key",
       [&](const relay_keys &relay) {
         client_side c;
         make_ntor3(&c, rfc_bob_public(), client_message(true, nullptr),
                    classic_cc);
         std::fill(c.skin.begin() + 64, c.skin.begin() + 96, 0);
         c.skin[64] = 1;  // u = 1, of order one
         EXPECT_EQ(-1, run(&c, relay.keys).server);
       }},
      {"ntor v3: 127-byte onion skin",
       [&](const relay_keys &relay) {
         client_side c;
         make_ntor3(&c, rfc_bob_public(), {}, {});
         ASSERT_EQ(128u, c.skin.size());
         c.skin.pop_back();
         EXPECT_EQ(-1, run(&c, relay.keys).server);
       }},
      {"ntor v3: 128-byte onion skin carries an empty message",
       [&](const relay_keys &relay) {
         client_side c;
         make_ntor3(&c, rfc_bob_public(), {}, {});
         uint8_t *msg = nullptr;
         size_t msg_len = 9;
         ntor3_server_handshake_state_t *st = nullptr;
         const bytes ver = evp_ref::of(NTOR3_CIRC_VERIFICATION);
         ASSERT_EQ(0, onion_skin_ntor3_server_handshake_part1(
                          relay.keys->ntor_key_map, relay.keys->dummy_keypair,
                          relay.keys->ed25519_identity, c.skin.data(),
                          c.skin.size(), ver.data(), ver.size(), &msg,
                          &msg_len, &st));
         EXPECT_EQ(0u, msg_len);
         vek_free(msg);
         ntor3_server_handshake_state_free(st);
         // No extension block at all is malformed for the circuit.
         EXPECT_EQ(-1, run(&c, relay.keys).server);
       }},
      {"TAP refused by the relay",
       [](const relay_keys &relay) {
         client_side c;
         make_ntor(&c, rfc_bob_public());
         EXPECT_EQ(-1, run(&c, relay.keys, ONION_HANDSHAKE_TYPE_TAP).server);
       }},
      {"TAP refused by the client",
       [](const relay_keys &) {
         onion_handshake_state_t st{};
         uint8_t keys[72], nonce[20], reply[64] = {0};
         size_t len = sizeof(keys);
         circuit_params_t p;
         EXPECT_EQ(-1, onion_skin_client_handshake(0, &st, reply, sizeof(reply),
                                                   keys, &len, nonce, &p,
                                                   nullptr));
       }},
      {"CREATE_FAST onion skins of 19 and 21 bytes",
       [](const relay_keys &) {
         for (size_t len : {size_t(19), size_t(21)}) {
           client_side c;
           make_fast(&c);
           c.skin.resize(len, 0);
           EXPECT_EQ(-1, run(&c, nullptr).server);
         }
       }},
      {"CREATE_FAST replies of 39 and 41 bytes",
       [](const relay_keys &) {
         for (size_t len : {size_t(39), size_t(41)}) {
           client_side c;
           make_fast(&c);
           const outcome o = run(&c, nullptr, -1,
                                 [len](bytes &reply) { reply.assign(len, 1); });
           EXPECT_EQ(-1, o.client);
           EXPECT_STREQ("TAP reply was not of the correct length.", o.msg);
         }
       }},
      {"CREATE_FAST reply with a wrong check value",
       [](const relay_keys &) {
         client_side c;
         make_fast(&c);
         const outcome o = run(&c, nullptr, -1, [](bytes &reply) {
           reply[CREATED_FAST_LEN - 1] ^= 1;
         });
         EXPECT_EQ(-1, o.client);
         EXPECT_STREQ("Digest DOES NOT MATCH on fast handshake. Bug or attack.",
                      o.msg);
       }},
      {"ntor reply of 63 bytes",
       [](const relay_keys &relay) {
         client_side c;
         make_ntor(&c, rfc_bob_public());
         const outcome o =
             run(&c, relay.keys, -1, [](bytes &reply) { reply.resize(63); });
         EXPECT_EQ(-1, o.client);
         EXPECT_STREQ("ntor reply was not of the correct length.", o.msg);
       }},
      {"client completes another type than it started",
       [](const relay_keys &) {
         client_side c;
         make_ntor(&c, rfc_bob_public());
         uint8_t keys[72], nonce[20], reply[64] = {0};
         size_t len = sizeof(keys);
         circuit_params_t p;
         EXPECT_EQ(-1, onion_skin_client_handshake(3, &c.state, reply, 64, keys,
                                                   &len, nonce, &p, nullptr));
       }},
      {"subprotocol pairs (2,6) twice",
       [&](const relay_keys &relay) {
         client_side c;
         make_ntor3(&c, rfc_bob_public(), client_message(true, &twice),
                    classic_cc);
         EXPECT_EQ(-1, run(&c, relay.keys).server);
       }},
      {"subprotocol pair (2,5)",
       [&](const relay_keys &relay) {
         client_side c;
         make_ntor3(&c, rfc_bob_public(), client_message(true, &old_version),
                    classic_cc);
         EXPECT_EQ(-1, run(&c, relay.keys).server);
       }},
      {"tagged format without congestion control",
       [&](const relay_keys &relay) {
         client_side c;
         make_ntor3(&c, rfc_bob_public(), client_message(false, &cgo), {});
         EXPECT_EQ(-1, run(&c, relay.keys).server);
       }},
      {"a relay without keys refuses ntor and ntor v3",
       [&](const relay_keys &) {
         client_side c2, c3;
         make_ntor(&c2, rfc_bob_public());
         make_ntor3(&c3, rfc_bob_public(), client_message(true, nullptr),
                    classic_cc);
         EXPECT_EQ(-1, run(&c2, nullptr).server);
         EXPECT_EQ(-1, run(&c3, nullptr).server);
       }},
  };
  relay_keys relay;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    r.check(relay);
  }
}

// The relay's congestion-control answer read by the client.
TEST(CongestionControlExt, ResponseIsCheckedAgainstTheRequest) {
  struct row {
    const char *name;
    bool requested;
    int answer;  // increment in the answer, or -1 for no answer field
    int want;
  };
  const row rows[] = {
      {"31 accepted", true, 31, 1},  {"30 accepted", true, 30, 1},
      {"32 accepted", true, 32, 1},  {"29 refused", true, 29, -1},
      {"33 refused", true, 33, -1},  {"0 refused", true, 0, -1},
      {"asked, no answer", true, -1, -1},
      {"answer without asking", false, 31, -1},
      {"neither asked nor answered", false, -1, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    circuit_params_t ours = kNsParams, circ{};
    ours.sendme_inc_cells = uint8_t(r.answer < 0 ? 0 : r.answer);
    circ.cc_enabled = r.answer >= 0;
    uint8_t *msg = nullptr;
    size_t len = 0;
    ASSERT_EQ(0, congestion_control_build_ext_response(&ours, &circ, &msg, &len));
    qnl_extension_t *ext = nullptr;
    ASSERT_EQ(ssize_t(len), qnl_extension_parse(&ext, msg, len));
    circuit_params_t client{};
    client.cc_requested = r.requested;
    EXPECT_EQ(r.want, congestion_control_parse_ext_response(ext, &client));
    if (r.want == 1) {
      EXPECT_EQ(r.answer, client.sendme_inc_cells);
    }
    qnl_extension_free(ext);
    vek_free(msg);
  }
}

// A block whose count claims more fields than it holds ends the search at
// the first missing one instead of reading past the list.
TEST(ExtensionFind, FirstMatchWithinTheCount) {
  const bytes wire = {3, 1, 0, 2, 1, 30, 2, 1, 31};
  qnl_extension_t *ext = nullptr;
  ASSERT_EQ(ssize_t(wire.size()), qnl_extension_parse(&ext, wire.data(), wire.size()));
  const qnl_extension_field_t *f = qnl_extension_find(ext, 2);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(30, qnl_extension_field_getconst_field(f, 0));
  EXPECT_EQ(nullptr, qnl_extension_find(ext, 7));
  qnl_extension_set_num(ext, 5);  // two more than it holds
  EXPECT_EQ(nullptr, qnl_extension_find(ext, 7));
  qnl_extension_free(ext);
}

TEST(CongestionControlExt, RequestRoundTrip) {
  qnl_extension_t *ext = qnl_extension_new();
  EXPECT_EQ(0, congestion_control_parse_ext_request(ext));
  ASSERT_EQ(0, congestion_control_build_ext_request(ext));
  EXPECT_EQ(1, congestion_control_parse_ext_request(ext));
  EXPECT_EQ(1, qnl_extension_get_num(ext));
  EXPECT_TRUE(congestion_control_enabled());
  // Agreeing on it gives a state with the agreed increment.
  congestion_control_t *cc = congestion_control_new(&kNsParams, CC_PATH_EXIT);
  ASSERT_NE(nullptr, cc);
  EXPECT_EQ(CC_SENDME_INC_DFLT, cc->sendme_inc);
  congestion_control_free(cc);
  qnl_extension_free(ext);
}

}  // namespace
