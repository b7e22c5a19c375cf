// The rendezvous point on one-hop relayed circuits: a client circuit
// waiting under its cookie, the service's RENDEZVOUS1 passed on as
// RENDEZVOUS2 (checked with the real handshake), a message of the
// end-to-end hop crossing the splice, the refusals with the outcome each
// counts, and messages on the wrong kind of circuit.
#include "feature/hs/hs_rendpoint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/crypto/hs_ntor.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/dos/dos_options.h"
#include "core/or/dos/dos_options_st.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_relay_fixture.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rand.h"

namespace {

using bytes = std::vector<uint8_t>;

// Each test gets its own random cookie on top of the relay legs. The helpers build the two usual
// starting points from it: a client already waiting at the relay, and the body of the service's
// RENDEZVOUS1.
class HsRend : public HsRelay {
 protected:
  void SetUp() override {
    HsRelay::SetUp();
    cookie_.assign(HS_REND_COOKIE_LEN, 0);
    crypto_rand(reinterpret_cast<char *>(cookie_.data()), cookie_.size());
  }
  // A client leg waiting under the cookie.
  leg_t waiting_client() {
    leg_t client = new_leg();
    send(client, RELAY_COMMAND_ESTABLISH_RENDEZVOUS, cookie_);
    EXPECT_EQ(CIRCUIT_PURPOSE_REND_POINT_WAITING, client.relay->base_.purpose);
    // The confirmation is read and thrown away here, so the next answers() call for this client
    // returns only what arrived later. Tests that expect exactly one RENDEZVOUS2, or nothing,
    // depend on this.
    answers(client);
    return client;
  }
  // The body is the 20-byte cookie followed by the handshake. The relay uses the cookie to find
  // the client and passes on only what follows it.
  bytes rendezvous1(const bytes &info) const {
    bytes body = cookie_;
    body.insert(body.end(), info.begin(), info.end());
    return body;
  }

  void TearDown() override {
    // One table row installs DoS options that refuse single-hop clients. They are dropped here so
    // that the refusal doesn't reach later tests.
    dos_options_forget();
    HsRelay::TearDown();
  }

  log_capture logs;
  bytes cookie_;
  dos_options_t dos_block_{};
};

TEST_F(HsRend, TheServicesAnswerReachesTheClientAndTheCircuitsAreSpliced) {
  options_.get()->HiddenServiceStatistics_ = 1;
  // Both snapshots are taken before the first cell is sent. only() then demands that exactly one
  // outcome rose, by exactly one.
  est_rend_counts est(relay_get_est_rend_action);
  rend1_counts rend(relay_get_rend1_action);

  // The introduction both sides remember: the intro point's keys and
  // the client's X.
  ed25519_keypair_t auth;
  curve25519_keypair_t intro, client_kp, service_kp;
  ASSERT_EQ(0, ed25519_keypair_generate(&auth, 0));
  ASSERT_EQ(0, curve25519_keypair_generate(&intro, 0));
  ASSERT_EQ(0, curve25519_keypair_generate(&client_kp, 0));
  ASSERT_EQ(0, curve25519_keypair_generate(&service_kp, 0));

  leg_t client = new_leg();
  send(client, RELAY_COMMAND_ESTABLISH_RENDEZVOUS, cookie_);
  auto got = answers(client);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(RELAY_COMMAND_RENDEZVOUS_ESTABLISHED, got[0].command);
  EXPECT_TRUE(got[0].body.empty());
  EXPECT_TRUE(est.only(EST_REND_SUCCESS));

  hs_ntor_rend_cell_keys_t service_keys;
  // The service works from its own secrets and the client's public X. The result holds the MAC
  // that goes into the cell and the seed for the end-to-end keys, which is used further down and
  // never sent.
  ASSERT_EQ(0, hs_ntor_service_get_rendezvous1_keys(
                   &auth.pubkey, &intro, &service_kp, &client_kp.pubkey,
                   &service_keys));
  // The handshake is the service's 32-byte public key followed by the 32-byte MAC, 64 bytes in
  // all. The client splits it at the same offset below.
  bytes info(service_kp.pubkey.public_key, service_kp.pubkey.public_key + 32);
  info.insert(info.end(), service_keys.rend_cell_auth_mac,
              service_keys.rend_cell_auth_mac + 32);
  bytes cell(RELAY_BODY_MAX_LEN);
  // The buffer starts at the largest relay body so the builder has room, and is then cut to the
  // length the builder returns.
  cell.resize(size_t(hs_cell_build_rendezvous1(cookie_.data(), 20, info.data(),
                                               info.size(), cell.data())));
  cell.resize(168, 0x77);  // random padding travels on as it is
  leg_t service = new_leg();
  send(service, RELAY_COMMAND_RENDEZVOUS1, cell);
  EXPECT_TRUE(rend.only(REND1_SUCCESS));

  got = answers(client);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(RELAY_COMMAND_RENDEZVOUS2, got[0].command);
  // Everything after the cookie must arrive unchanged, padding included: 168 - 20 = 148 bytes.
  EXPECT_EQ(bytes(cell.begin() + 20, cell.end()), got[0].body);
  uint8_t handshake[64];
  // Only the first 64 bytes are given to the parser, so the padding behind the handshake plays no
  // part.
  ASSERT_EQ(0, hs_cell_parse_rendezvous2(got[0].body.data(), 64, handshake,
                                         sizeof(handshake)));
  curve25519_public_key_t y;
  memcpy(y.public_key, handshake, 32);
  hs_ntor_rend_cell_keys_t client_keys;
  // The client starts from the opposite halves: its own secret, the introduction point's public
  // key and the Y just received. The MAC can only match if both sides reached the same shared
  // secret.
  ASSERT_EQ(0, hs_ntor_client_get_rendezvous1_keys(
                   &auth.pubkey, &client_kp, &intro.pubkey, &y, &client_keys));
  EXPECT_TRUE(hs_ntor_client_rendezvous2_mac_is_good(&client_keys,
                                                     handshake + 32));

  EXPECT_EQ(CIRCUIT_PURPOSE_REND_POINT_JOINED, client.relay->base_.purpose);
  EXPECT_EQ(CIRCUIT_PURPOSE_REND_POINT_JOINED, service.relay->base_.purpose);
  // Each relay circuit points to the other, so cells can cross in both directions.
  EXPECT_EQ(service.relay, client.relay->rend_splice);
  EXPECT_EQ(client.relay, service.relay->rend_splice);
  // The client circuit no longer holds its cookie entry once it is joined. That is why the same
  // cookie can be used again at the end of the test.
  EXPECT_EQ(nullptr, client.relay->base_.hs_token);
  EXPECT_TRUE(client.relay->counts_for_hs_stats);
  EXPECT_TRUE(service.relay->counts_for_hs_stats);

  // Both ends key the end-to-end hop from their seed; a DROP the service
  // sends through it crosses the splice and reaches the client from that
  // hop.
  uint8_t keys[HS_NTOR_KEY_EXPANSION_KDF_OUT_LEN];
  extend_info_t *ei = extend_info_new("e2e", nullptr, nullptr, nullptr,
                                      nullptr, 0, nullptr);
  const std::pair<leg_t *, hs_ntor_rend_cell_keys_t *> sides[] = {
      {&client, &client_keys}, {&service, &service_keys}};
  // Each side expands its own seed instead of sharing one result, so the DROP below also shows
  // that both handshakes ended in the same keys.
  for (const auto &[leg, k] : sides) {
    ASSERT_EQ(0, hs_ntor_circuit_key_expansion(k->ntor_key_seed, 32, keys,
                                               sizeof(keys)));
    cpath_append_hop(&leg->origin->cpath, ei);
    // The hops form a ring, so the prev of the first hop is the last one, which is the hop just
    // appended.
    crypt_path_t *e2e = leg->origin->cpath->prev;
    // The key material is the same on both sides, and the algorithm names the role, so that what
    // the service encrypts is what the client expects to decrypt.
    ASSERT_EQ(0, cpath_init_circuit_crypto(
                     leg == &client ? RELAY_CRYPTO_ALG_VEK1_HS_CLIENT
                                    : RELAY_CRYPTO_ALG_VEK1_HS_SERVICE,
                     e2e, keys, sizeof(keys)));
    e2e->state = CPATH_STATE_OPEN;
  }
  // The same hop description is appended to both circuits, so it is freed only after the loop has
  // finished with it.
  extend_info_free(ei);
  // The message is addressed to the last hop instead of the default relay, so the relay has to
  // carry it across the splice rather than handle it itself.
  send(service, RELAY_COMMAND_DROP, {}, service.origin->cpath->prev);
  got = answers(client);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(RELAY_COMMAND_DROP, got[0].command);
  // The client must recognize the cell at its end-to-end hop. A sender equal to the first hop
  // would mean that the relay had made the message.
  EXPECT_EQ(client.origin->cpath->prev, got[0].from);
  EXPECT_FALSE(closed(client));
  EXPECT_FALSE(closed(service));

  // The cookie is free again.
  leg_t again = waiting_client();
  EXPECT_FALSE(closed(again));
}

TEST_F(HsRend, EstablishRendezvousOutcomes) {
  struct row {
    const char *name;
    // The setup may change the leg or the bytes to be sent, just before the cell goes out. A null
    // log means that the row checks no message.
    std::function<void(leg_t &, bytes &)> setup;
    bool answered, closed_after;
    relay_est_rend_action_t counted;
    const char *log;
  };
  const auto nothing = [](leg_t &, bytes &) {};
  const row rows[] = {
      {"20 bytes", nothing, true, false, EST_REND_SUCCESS, nullptr},
      {"19 bytes", [](leg_t &, bytes &c) { c.resize(19); }, false,
       true, EST_REND_MALFORMED, "Invalid length on ESTABLISH_RENDEZVOUS."},
      {"21 bytes", [](leg_t &, bytes &c) { c.resize(21); }, false,
       true, EST_REND_MALFORMED, "Invalid length on ESTABLISH_RENDEZVOUS."},
      {"cookie still waiting",
       [this](leg_t &, bytes &) { waiting_client(); }, false, true,
       EST_REND_DUPLICATE_COOKIE,
       "Duplicate rendezvous cookie in ESTABLISH_RENDEZVOUS."},
      {"circuit already an introduction point",
       [](leg_t &l, bytes &) {
         l.relay->base_.purpose = CIRCUIT_PURPOSE_INTRO_POINT;
       },
       false, true, EST_REND_UNSUITABLE_CIRCUIT,
       "Tried to establish rendezvous on non-OR circuit"},
      {"circuit going on to another relay",
       [this](leg_t &l, bytes &) {
         // With a next channel the relay is no longer the end of this circuit, and only a circuit
         // ending here may wait for a rendezvous.
         circuit_set_n_circid_chan(&l.relay->base_, 77, new_channel());
       },
       false, true, EST_REND_UNSUITABLE_CIRCUIT,
       "Tried to establish rendezvous on non-edge circuit"},
      {"single-hop client refused: no answer, stays open",
       [this](leg_t &l, bytes &) {
         // The refusal is set up from three parts: a previous hop marked as a client, a relay with
         // an ORPort, and the option itself. The outcome counter is the only sign of it, as the
         // client gets no answer and the circuit stays open.
         l.relay->p_chan->is_client = 1;
         options_.get()->ORPort_set = 1;
         dos_block_.magic = DOS_OPTIONS_MAGIC;
         dos_block_.DoSRefuseSingleHopClientRendezvous = 1;
         dos_set_options(&dos_block_);
       },
       false, false, EST_REND_SINGLE_HOP, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // All rows send the same cookie, so the map is emptied between them. Otherwise the circuit
    // left waiting by the first row would turn later valid cookies into duplicates.
    hs_circuitmap_free_all();
    hs_circuitmap_init();
    logs.clear();
    leg_t leg = new_leg();
    bytes cell = cookie_;
    r.setup(leg, cell);
    // The snapshot is taken after the setup because the duplicate row's setup establishes a
    // rendezvous of its own. Taken earlier, it would include that success and only() would fail.
    est_rend_counts counts(relay_get_est_rend_action);
    send(leg, RELAY_COMMAND_ESTABLISH_RENDEZVOUS, cell);
    EXPECT_EQ(r.answered, !answers(leg).empty());
    EXPECT_EQ(r.closed_after, closed(leg));
    EXPECT_TRUE(counts.only(r.counted));
    if (r.log) {
      EXPECT_TRUE(logs.has(r.log)) << logs.dump();
    }
  }
}

TEST_F(HsRend, RendezvousOneOutcomes) {
  struct row {
    const char *name;
    std::function<void(leg_t &, bytes &)> setup;
    bool spliced;
    relay_rend1_action_t counted;
  };
  // The flipped bit guarantees a cookie different from the waiting one, whatever random value was
  // drawn. Cutting the body to 20 bytes leaves the cookie with no handshake behind it.
  const row rows[] = {
      {"exactly the cookie: an empty RENDEZVOUS2",
       [](leg_t &, bytes &c) { c.resize(20); }, true,
       REND1_SUCCESS},
      {"19 bytes", [](leg_t &, bytes &c) { c.resize(19); }, false,
       REND1_MALFORMED},
      {"unknown cookie", [](leg_t &, bytes &c) { c[0] ^= 1; }, false,
       REND1_UNKNOWN_COOKIE},
      {"circuit going on to another relay",
       [this](leg_t &l, bytes &) {
         circuit_set_n_circid_chan(&l.relay->base_, 77, new_channel());
       },
       false, REND1_UNSUITABLE_CIRCUIT},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    hs_circuitmap_free_all();
    hs_circuitmap_init();
    logs.clear();
    leg_t client = waiting_client();
    leg_t service = new_leg();
    // The handshake is 64 filler bytes, which is enough because the relay passes it on without
    // checking it. Only the client could tell that it is wrong.
    bytes cell = rendezvous1(bytes(64, 0x55));
    r.setup(service, cell);
    rend1_counts counts(relay_get_rend1_action);
    send(service, RELAY_COMMAND_RENDEZVOUS1, cell);
    EXPECT_TRUE(counts.only(r.counted));
    // A refusal closes the service's leg alone. The client must keep waiting, since anyone could
    // send a bad RENDEZVOUS1 and the right one may still come.
    EXPECT_EQ(!r.spliced, closed(service));
    EXPECT_FALSE(closed(client));
    const auto got = answers(client);
    if (r.spliced) {
      ASSERT_EQ(1u, got.size());
      EXPECT_EQ(RELAY_COMMAND_RENDEZVOUS2, got[0].command);
      // In the row with just the cookie, begin() + 20 equals end(), so the expected body is empty.
      EXPECT_EQ(bytes(cell.begin() + 20, cell.end()), got[0].body);
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(CIRCUIT_PURPOSE_REND_POINT_WAITING,
                client.relay->base_.purpose);
    }
  }
  // An unknown cookie is not worth more than a debug line.
  EXPECT_FALSE(logs.has(LOG_INFO, "unrecognized rendezvous cookie"));
  EXPECT_FALSE(logs.has(LOG_WARN, "unrecognized rendezvous cookie"));
}

TEST_F(HsRend, ServiceSideCellsOnARelayedCircuitAreDropped) {
  leg_t leg = new_leg();
  // INTRODUCE2 is meant for a service, and this circuit ends at a relay. The cell is ignored: the
  // circuit stays open and nothing is sent back.
  send(leg, RELAY_COMMAND_INTRODUCE2, bytes(100, 1));
  EXPECT_TRUE(logs.has_message(
      LOG_INFO, "Dropping cell (type 35) for wrong circuit type."));
  EXPECT_FALSE(closed(leg));
  EXPECT_TRUE(answers(leg).empty());
}

}  // namespace

namespace {

// Onion-service messages reaching an origin circuit: only from its last
// hop, only on an onion-service circuit, and only the client- and
// service-side commands.
TEST_F(HsRend, MessagesAtAnOriginGoOnlyFromTheLastHopOfAnOnionCircuit) {
  extend_info_t *ei = extend_info_new("hop", nullptr, nullptr, nullptr,
                                      nullptr, 0, nullptr);
  struct row {
    const char *name;
    bool ident;
    int hop;  // index of the layer hint; 2 is none
    uint8_t command;
    bool closes;
    const char *log;
  };
  const row rows[] = {
      {"no onion-service identity", false, 1, RELAY_COMMAND_RENDEZVOUS2, true,
       "on a circuit without an onion-service identity"},
      {"from the first of two hops", true, 0, RELAY_COMMAND_RENDEZVOUS2, false,
       "from wrong hop on origin circ"},
      {"without a hop", true, 2, RELAY_COMMAND_RENDEZVOUS2, false,
       "from wrong hop on origin circ"},
      {"a relay-side command", true, 1, RELAY_COMMAND_ESTABLISH_INTRO, false,
       "Dropping cell (type 32) for wrong circuit type."},
      // Reaches the client, which refuses it before the rendezvous point
      // confirmed the circuit.
      {"handled by the client", true, 1, RELAY_COMMAND_RENDEZVOUS2, true,
       "Unexpected RENDEZVOUS2 cell on circuit"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    logs.clear();
    // The circuit gets two hops but no keys. None are needed, because the messages are handed
    // straight to the dispatcher as if already decrypted.
    origin_circuit_t *circ = new_origin(CIRCUIT_PURPOSE_C_ESTABLISH_REND);
    cpath_append_hop(&circ->cpath, ei);
    cpath_append_hop(&circ->cpath, ei);
    if (r.ident) {
      ed25519_public_key_t service{};
      circ->hs_ident = hs_ident_circuit_new(&service);
    }
    // Index 0 gives the first hop, 1 the last hop through the ring's prev, and 2 a null hint, as
    // for a message whose sender is not known.
    const crypt_path_t *hint =
        r.hop == 0 ? circ->cpath : r.hop == 1 ? circ->cpath->prev : nullptr;
    const bytes body(64, 1);
    rend_process_relay_cell(&circ->base_, hint, r.command, body.size(),
                            body.data());
    // A missing identity closes the circuit, and so does the client's own refusal. A wrong hop or
    // a relay-side command only loses the message.
    EXPECT_EQ(r.closes, circ->base_.marked_for_close != 0);
    if (r.log) {
      EXPECT_TRUE(logs.has(r.log)) << logs.dump();
    } else {
      EXPECT_FALSE(logs.has("Dropping cell")) << logs.dump();
    }
  }
  extend_info_free(ei);
}

}  // namespace
