// The onion-service client's circuits: matching an intro circuit to its
// point, INTRODUCE1 when the descriptor is gone or the point unknown, the
// answers INTRODUCE_ACK, RENDEZVOUS_ESTABLISHED and RENDEZVOUS2, and what
// closing and freeing the circuits teaches the client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/circuit_params.h"
#include "core/crypto/hs_ntor.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/onion.h"
#include "core/or/policy/port_cfg_st.h"
#include "core/or/reasons.h"
#include "core/or/relay_road_fixture.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_client_fixture.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/malloc/malloc.h"

namespace {

// Drives the client side of an onion-service connection by calling its handlers directly on
// hand-made circuits and checking purposes, close reasons, logs and recorded failures.
// Introduction and rendezvous circuits are tied together by a shared cookie, which has to be set
// on the first before the second is made from it. Tests that care about cells on the wire call
// make_live, which pairs the circuit's hop with a relay circuit holding the same keys, and then
// sent, which decrypts what was written. Failure records outlast a single circuit, so the table
// tests that depend on them generate a new service key for each row.
class HsClientCircuits : public HsClientFixture {
 public:
  // Extend info of intro point I of DESC, as the circuit code chose it.
  static extend_info_t *intro_ei(const hs_descriptor_t *desc, int i) {
    const auto *ip = static_cast<const hs_desc_intro_point_t *>(
        smartlist_get(desc->encrypted_data.intro_points, i));
    // The result is a new object that the caller has to free with extend_info_free.
    return hs_get_extend_info_from_lspecs(ip->link_specifiers, &ip->onion_key,
                                          0);
  }
  // An intro circuit of PURPOSE to point I of DESC, its key set up.
  origin_circuit_t *intro_circ(uint8_t purpose, const hs_descriptor_t *desc,
                               int i) {
    extend_info_t *ei = intro_ei(desc, i);
    origin_circuit_t *circ = client_circ(purpose, ei);
    extend_info_free(ei);
    // Set by hand and not through hs_client_setup_intro_circ_auth_key, which needs a cached
    // descriptor; this way a circuit can also lead to a point of a descriptor that is not in the
    // cache.
    circ->hs_ident->intro_auth_pk = *auth_key(desc, i);
    // The cookie links this circuit to its rendezvous circuit: rend_circ copies it and registers
    // the second circuit under it.
    crypto_rand(reinterpret_cast<char *>(circ->hs_ident->rendezvous_cookie),
                HS_REND_COOKIE_LEN);
    return circ;
  }
  // A rendezvous circuit of PURPOSE registered under INTRO's cookie.
  origin_circuit_t *rend_circ(uint8_t purpose, const origin_circuit_t *intro) {
    origin_circuit_t *circ = client_circ(purpose);
    memcpy(circ->hs_ident->rendezvous_cookie,
           intro->hs_ident->rendezvous_cookie, HS_REND_COOKIE_LEN);
    // The handler of INTRODUCE_ACK is given the intro circuit alone, so the rendezvous circuit has
    // to be findable by cookie.
    hs_circuitmap_register_rend_circ_client_side(
        circ, circ->hs_ident->rendezvous_cookie);
    return circ;
  }
  const hs_cache_intro_state_t *record(const hs_descriptor_t *desc,
                                       int i) const {
    // Null means that nothing has been noted against the point, which is different from a record
    // whose counters are zero.
    return hs_cache_client_intro_state_find(&service.pubkey,
                                            auth_key(desc, i));
  }
  // Congestion control on CIRC, as its handshake agreed it.
  static void give_congestion_control(origin_circuit_t *circ) {
    circuit_params_t params{};
    params.cc_enabled = true;
    params.sendme_inc_cells = 31;
    circ->base_.ccontrol = congestion_control_new(&params, CC_PATH_ONION);
  }
  static std::vector<uint8_t> introduce_ack(uint16_t status) {
    // The status goes first in network byte order, followed by a zero extension count; a status of
    // 2 would give the bytes 00 02 00.
    return {uint8_t(status >> 8), uint8_t(status), 0};
  }

  // Makes CIRC a built circuit with one open hop, to its chosen exit or to
  // THROUGH when given, keyed like the relay circuit hop_ and sending on an
  // in-memory channel that keeps its cells.
  void make_live(origin_circuit_t *circ,
                 const extend_info_t *through = nullptr) {
    // Drops cells left by an earlier circuit, so that sent() reports those of the circuit made
    // live last.
    wire().clear();
    channels_.push_back(test_channel_new(channel_next_global_id()));
    // Earlier channels stay alive in channels_, while chan_ and hop_ move on to the newest
    // circuit. In a loop, sent() therefore has to be called before the next make_live.
    chan_ = channels_.back().get();
    chan_->write_packed_cell = capture_packed;
    chan_->has_queued_writes = [](channel_t *) { return 0; };
    cpath_append_hop(&circ->cpath,
                     through ? through : circ->build_state->chosen_exit);
    // Both ends are keyed from the same bytes, first the client's hop and then the relay circuit.
    // With different keys the relay end would not recognise the client's cells.
    const std::vector<uint8_t> k = keys_for(0, 72);
    ASSERT_EQ(0, cpath_init_circuit_crypto(0, circ->cpath, k.data(),
                                           k.size()));
    // No handshake is run here, so the hop is declared open by hand, as are the circuit state and
    // opened_once below.
    circ->cpath->state = CPATH_STATE_OPEN;
    hop_ = or_circuit_new(300, nullptr);
    ASSERT_EQ(0, relay_crypto_init(0, &hop_->crypto, k.data(), k.size()));
    circuit_set_n_circid_chan(&circ->base_, 300, chan_);
    circuit_set_state(&circ->base_, CIRCUIT_STATE_OPEN);
    circ->opened_once = 1;
  }
  // The cells the live circuit wrote, the relay commands of those its hop
  // recognised and, for the EXTEND2 among them, its request.
  struct sent_t {
    std::vector<uint8_t> cell_commands;
    std::vector<uint8_t> relay_commands;
    extend_cell_t extend{};
  };
  // Takes the captured cells through the relay end's crypto in the order they were written.
  // Decrypting advances the state of hop_, so a cell can be read once and must not be taken out of
  // order.
  sent_t sent() {
    sent_t out;
    carry_cells(chan_, [&](cell_t &cell) {
      // Noted before decryption because the cell command is not encrypted; this is where a
      // RELAY_EARLY cell can be told from a plain RELAY one.
      out.cell_commands.push_back(cell.command);
      bool recognized = false;
      crypt_path_t *layer = nullptr;
      EXPECT_EQ(0, relay_decrypt_cell(&hop_->base_, &cell, CELL_DIRECTION_OUT,
                                      &layer, &recognized));
      relay_msg_t msg{};
      // A cell that the hop does not recognise or cannot decode still counts in cell_commands, but
      // adds nothing to relay_commands. The return leaves the lambda, and the next cell follows.
      if (!recognized ||
          relay_msg_decode_cell_in_place(RELAY_CELL_FORMAT_CLASSIC, &cell,
                                         &msg) < 0)
        return;
      out.relay_commands.push_back(msg.command);
      if (msg.command == RELAY_COMMAND_EXTEND2) {
        EXPECT_EQ(0, extend_cell_parse(&out.extend, msg.command, msg.body,
                                       msg.length));
      }
    });
    return out;
  }

  std::vector<test_channel_ptr> channels_;  // outlive the circuits
  channel_t *chan_ = nullptr;
  or_circuit_t *hop_ = nullptr;
};

// ---- Intro circuits --------------------------------------------------------------------

TEST_F(HsClientCircuits, IntroCircuitTakesTheKeyOfItsPoint) {
  const hs_descriptor_t *desc = cache_desc(3);
  // The middle one of three points, so that simply taking the first or the last key would fail the
  // test.
  extend_info_t *ei = intro_ei(desc, 1);
  origin_circuit_t *circ = client_circ(CIRCUIT_PURPOSE_C_INTRODUCING, ei);
  extend_info_free(ei);
  EXPECT_EQ(0, hs_client_setup_intro_circ_auth_key(circ));
  EXPECT_TRUE(ed25519_pubkey_eq(auth_key(desc, 1),
                                &circ->hs_ident->intro_auth_pk));
  EXPECT_FALSE(circ->base_.marked_for_close);

  // A circuit to a relay that is no point of the descriptor is closed.
  extend_info_t *other = intro_ei(desc, 2);
  // Overwrites the identity alone; the rest of the extend info still describes point 2, and yet
  // the circuit must not match it.
  memset(other->identity_digest, 7, DIGEST_LEN);
  origin_circuit_t *stray = client_circ(CIRCUIT_PURPOSE_C_INTRODUCING, other);
  extend_info_free(other);
  EXPECT_EQ(-1, hs_client_setup_intro_circ_auth_key(stray));
  EXPECT_TRUE(closed(stray, END_CIRC_REASON_INTERNAL));
  EXPECT_TRUE(fixture_logs.has(
      "Could not match opened intro circuit with intro point."));
}

TEST_F(HsClientCircuits, IntroCircuitWithoutDescriptorIsClosedQuietly) {
  // Built but not put in the cache, so the lookup fails before any matching of points begins. That
  // is why the mismatch warning must be absent.
  const auto desc = make_desc(1);
  origin_circuit_t *circ =
      intro_circ(CIRCUIT_PURPOSE_C_INTRODUCING, desc->desc, 0);
  EXPECT_EQ(-1, hs_client_setup_intro_circ_auth_key(circ));
  EXPECT_TRUE(closed(circ, END_CIRC_REASON_INTERNAL));
  EXPECT_FALSE(fixture_logs.has("Could not match opened intro circuit"));
}

TEST_F(HsClientCircuits, Introduce1WithoutDescriptorSendsStreamsBackToWait) {
  const auto desc = make_desc(1);
  origin_circuit_t *intro =
      intro_circ(CIRCUIT_PURPOSE_C_INTRODUCING, desc->desc, 0);
  origin_circuit_t *rend = rend_circ(CIRCUIT_PURPOSE_C_REND_READY, intro);
  // Gives the call a stream to move: without its descriptor the service cannot be reached, so the
  // stream goes back to waiting for one.
  entry_connection_t *waiting = stream(AP_CONN_STATE_CIRCUIT_WAIT);
  EXPECT_EQ(-1, hs_client_send_introduce1(intro, rend));
  EXPECT_TRUE(fixture_logs.has("didn't have a descriptor. Trying to fetch a "
                               "new descriptor."));
  EXPECT_EQ(AP_CONN_STATE_RENDDESC_WAIT, ENTRY_TO_CONN(waiting)->state);
  EXPECT_EQ(1u, fetches().size());
  // A missing descriptor is not the fault of either circuit, so both are kept, in contrast to the
  // unknown point in the next test.
  EXPECT_FALSE(intro->base_.marked_for_close);
  EXPECT_FALSE(rend->base_.marked_for_close);
}

TEST_F(HsClientCircuits, Introduce1ToAnUnknownPointClosesBothCircuits) {
  const auto gone = make_desc(1);
  origin_circuit_t *intro =
      intro_circ(CIRCUIT_PURPOSE_C_INTRODUCING, gone->desc, 0);
  cache_desc(2);  // a newer descriptor without that point
  origin_circuit_t *rend = rend_circ(CIRCUIT_PURPOSE_C_REND_READY, intro);
  // Rules out the other reason for refusing, a rendezvous circuit without congestion control, so
  // that the missing point decides the result.
  give_congestion_control(rend);
  // The value -2 goes with closing both circuits. In the tests where the intro circuit survives,
  // the result is -1.
  EXPECT_EQ(-2, hs_client_send_introduce1(intro, rend));
  EXPECT_TRUE(fixture_logs.has("Unable to find introduction point for "
                               "service"));
  EXPECT_TRUE(closed(intro, END_CIRC_REASON_INTERNAL));
  EXPECT_TRUE(closed(rend, END_CIRC_REASON_INTERNAL));
}

TEST_F(HsClientCircuits, Introduce1WaitsForACongestionControlledRendezvous) {
  const hs_descriptor_t *desc = cache_desc(1);
  // Both the service and this client have to support congestion control; otherwise its absence on
  // the rendezvous circuit would be no reason to wait.
  ASSERT_TRUE(hs_desc_supports_congestion_control(desc));
  ASSERT_TRUE(congestion_control_enabled());
  origin_circuit_t *intro = intro_circ(CIRCUIT_PURPOSE_C_INTRODUCING, desc, 0);
  origin_circuit_t *rend = rend_circ(CIRCUIT_PURPOSE_C_REND_READY, intro);
  EXPECT_EQ(-1, hs_client_send_introduce1(intro, rend));
  // A new rendezvous circuit is built, with congestion control.
  EXPECT_TRUE(closed(rend, END_CIRC_REASON_INTERNAL));
  // The intro circuit keeps its purpose, as no INTRODUCE1 has gone out, so it can still be used
  // once a suitable rendezvous circuit exists.
  EXPECT_FALSE(intro->base_.marked_for_close);
  EXPECT_EQ(CIRCUIT_PURPOSE_C_INTRODUCING, intro->base_.purpose);
}

// ---- INTRODUCE_ACK -----------------------------------------------------------------------

TEST_F(HsClientCircuits, IntroduceAckSuccessReadiesTheRendezvousCircuit) {
  const hs_descriptor_t *desc = cache_desc(2);
  origin_circuit_t *intro =
      intro_circ(CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, desc, 0);
  origin_circuit_t *rend = rend_circ(CIRCUIT_PURPOSE_C_REND_READY, intro);
  const std::vector<uint8_t> ack = introduce_ack(HS_CELL_INTRO_ACK_SUCCESS);
  EXPECT_EQ(0, hs_client_receive_introduce_ack(intro, ack.data(), ack.size()));
  EXPECT_EQ(CIRCUIT_PURPOSE_C_INTRODUCE_ACKED, intro->base_.purpose);
  // An accepted introduction ends this circuit's work; the rendezvous circuit moves to its next
  // purpose and carries on alone.
  EXPECT_TRUE(closed(intro, END_CIRC_REASON_FINISHED));
  EXPECT_EQ(CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED, rend->base_.purpose);
  EXPECT_FALSE(rend->base_.marked_for_close);
  // Success notes nothing against the point.
  EXPECT_EQ(nullptr, record(desc, 0));
}

TEST_F(HsClientCircuits, IntroduceAckSuccessWithoutRendezvousCircuit) {
  const hs_descriptor_t *desc = cache_desc(1);
  origin_circuit_t *intro =
      intro_circ(CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, desc, 0);
  const std::vector<uint8_t> ack = introduce_ack(HS_CELL_INTRO_ACK_SUCCESS);
  // The ack itself was valid, so the result is 0 and the intro circuit closes normally even though
  // no circuit is registered under its cookie.
  EXPECT_EQ(0, hs_client_receive_introduce_ack(intro, ack.data(), ack.size()));
  EXPECT_TRUE(fixture_logs.has("Can't find any rendezvous circuit. Stopping"));
  EXPECT_TRUE(closed(intro, END_CIRC_REASON_FINISHED));
}

// Refusals that end the circuit instead of moving it on: it closes
// FINISHED without sending anything more.
TEST_F(HsClientCircuits, IntroduceAckRefusals) {
  struct row_t {
    const char *name;
    std::vector<uint8_t> cell;
    int n_points;
    int relay_early_left;
    int want;
    uint8_t purpose;  // of the intro circuit afterwards
    bool rend_closed;
    const char *log;
    int through = -1;  // a point whose relay is already a hop
  };
  // With no other point left the attempt is over: the result is -1 and the rendezvous circuit
  // closes too. With another point left the result is 0 and the rendezvous circuit stays, though
  // this intro circuit cannot be extended. The body {0x00} is one byte long, too short for the
  // two-byte status, and is treated like a refusal.
  const row_t rows[] = {
      {"refused, no other point", introduce_ack(HS_CELL_INTRO_ACK_FAILURE), 1,
       8, -1, CIRCUIT_PURPOSE_C_INTRODUCE_ACKED, true,
       "Received INTRODUCE_ACK nack by"},
      {"unparseable, no other point", {0x00}, 1, 8, -1,
       CIRCUIT_PURPOSE_C_INTRODUCE_ACKED, true,
       "Received INTRODUCE_ACK nack by"},
      {"refused, another point, out of RELAY_EARLY",
       introduce_ack(HS_CELL_INTRO_ACK_BADFMT), 2, 0, 0,
       CIRCUIT_PURPOSE_C_INTRODUCING, false, "(out of RELAY_EARLY cells)."},
      // A relay never comes twice into one circuit: a new one is built.
      {"refused, the other point already a hop of the circuit",
       introduce_ack(HS_CELL_INTRO_ACK_FAILURE), 2, 8, 0,
       CIRCUIT_PURPOSE_C_INTRODUCING, false, "is already one of its hops.",
       1},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Failures are recorded under the service key and the point's key, so reusing a service could
    // let one row's records affect the next.
    ed25519_keypair_generate(&service, 0);  // a service of its own
    const hs_descriptor_t *desc = cache_desc(row.n_points);
    origin_circuit_t *intro =
        intro_circ(CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, desc, 0);
    // When a row names a point here, that point's relay becomes the circuit's one hop in place of
    // the chosen exit, so extending to it would put the same relay in the path twice.
    extend_info_t *through =
        row.through >= 0 ? intro_ei(desc, row.through) : nullptr;
    make_live(intro, through);
    extend_info_free(through);
    // An extension must travel in a RELAY_EARLY cell, so a budget of 0 rules out re-extending even
    // though another point is usable.
    intro->relay_early_left = unsigned(row.relay_early_left);
    origin_circuit_t *rend = rend_circ(CIRCUIT_PURPOSE_C_REND_READY, intro);
    fixture_logs.clear();
    EXPECT_EQ(row.want, hs_client_receive_introduce_ack(
                            intro, row.cell.data(), row.cell.size()));
    EXPECT_TRUE(fixture_logs.has(row.log)) << fixture_logs.dump();
    EXPECT_TRUE(closed(intro, END_CIRC_REASON_FINISHED));
    EXPECT_EQ(row.purpose, intro->base_.purpose);
    // The decision to give up comes before anything is written, so not even a failed attempt to
    // extend may show on the channel.
    EXPECT_TRUE(sent().cell_commands.empty());
    EXPECT_EQ(row.rend_closed, closed(rend, END_CIRC_REASON_FINISHED));
    // The refusing point is not chosen again for a while.
    ASSERT_NE(nullptr, record(desc, 0));
    EXPECT_TRUE(record(desc, 0)->error);
  }
}

// A refused introduction moves the same circuit on to another usable point
// of the descriptor: an EXTEND2 in a RELAY_EARLY cell naming that point,
// the circuit back to connecting with the new point's key, the rendezvous
// circuit kept for it.
TEST_F(HsClientCircuits, IntroduceAckRefusedReExtendsToAnotherPoint) {
  struct row_t {
    const char *name;
    int n_points;
    std::vector<int> failed_before;  // points with an error recorded earlier
    int want_point;
    int through = -1;  // a point whose relay is already a hop
  };
  // Each row leaves exactly one candidate, so the outcome does not depend on how the client picks.
  // With three points, point 0 refuses; if point 1 has failed before, or its relay is already a
  // hop, point 2 remains.
  const row_t rows[] = {
      {"the other point", 2, {}, 1},
      {"the one point not failed before", 3, {1}, 2},
      {"the one point not already a hop of the circuit", 3, {}, 2, 1},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    ed25519_keypair_generate(&service, 0);  // a service of its own
    const hs_descriptor_t *desc = cache_desc(row.n_points);
    // Noted before the ack arrives, since the choice of the next point is made while the ack is
    // being handled.
    for (int i : row.failed_before)
      hs_cache_client_intro_state_note(&service.pubkey, auth_key(desc, i),
                                       INTRO_POINT_FAILURE_GENERIC);
    origin_circuit_t *intro =
        intro_circ(CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, desc, 0);
    extend_info_t *through =
        row.through >= 0 ? intro_ei(desc, row.through) : nullptr;
    make_live(intro, through);
    extend_info_free(through);
    intro->relay_early_left = 5;
    origin_circuit_t *rend = rend_circ(CIRCUIT_PURPOSE_C_REND_READY, intro);
    fixture_logs.clear();

    const std::vector<uint8_t> nack = introduce_ack(HS_CELL_INTRO_ACK_FAILURE);
    EXPECT_EQ(0,
              hs_client_receive_introduce_ack(intro, nack.data(), nack.size()));
    EXPECT_TRUE(fixture_logs.has("Re-extending circ")) << fixture_logs.dump();
    EXPECT_FALSE(intro->base_.marked_for_close);
    EXPECT_EQ(CIRCUIT_PURPOSE_C_INTRODUCING, intro->base_.purpose);
    // The circuit was open and now has a hop to add, so it counts as being built again until that
    // hop answers.
    EXPECT_EQ(CIRCUIT_STATE_BUILDING, intro->base_.state);
    EXPECT_TRUE(ed25519_pubkey_eq(auth_key(desc, row.want_point),
                                  &intro->hs_ident->intro_auth_pk));
    EXPECT_FALSE(rend->base_.marked_for_close);
    ASSERT_NE(nullptr, record(desc, 0));
    EXPECT_TRUE(record(desc, 0)->error);

    const sent_t out = sent();
    EXPECT_EQ(std::vector<uint8_t>{CELL_RELAY_EARLY}, out.cell_commands);
    ASSERT_EQ(std::vector<uint8_t>{RELAY_COMMAND_EXTEND2}, out.relay_commands);
    // The extension used one of the 5 RELAY_EARLY cells set above, leaving 4.
    EXPECT_EQ(4u, unsigned(intro->relay_early_left));
    extend_info_t *want = intro_ei(desc, row.want_point);
    // The request read back at the relay end has to name the relay of the wanted point, by
    // identity here and by address and port below. The auth key checked earlier shows only what
    // the client believes.
    EXPECT_EQ(0, memcmp(want->identity_digest, out.extend.node_id,
                        DIGEST_LEN));
    EXPECT_EQ(0, vek_addr_compare(&want->orports[0].addr,
                                  &out.extend.orport_ipv4.addr, CMP_EXACT));
    EXPECT_EQ(want->orports[0].port, out.extend.orport_ipv4.port);
    extend_info_free(want);
  }
}

TEST_F(HsClientCircuits, IntroduceAckOnTheWrongCircuitIsAProtocolError) {
  const hs_descriptor_t *desc = cache_desc(1);
  origin_circuit_t *intro =
      intro_circ(CIRCUIT_PURPOSE_C_INTRODUCING, desc, 0);
  const std::vector<uint8_t> ack = introduce_ack(HS_CELL_INTRO_ACK_SUCCESS);
  EXPECT_EQ(-1, hs_client_receive_introduce_ack(intro, ack.data(), ack.size()));
  EXPECT_TRUE(closed(intro, END_CIRC_REASON_VEKPROTOCOL));
  EXPECT_TRUE(fixture_logs.has("Unexpected INTRODUCE_ACK on circuit"));
}

// A rendezvous circuit made from an open vanguard circuit opens at once
// and is offered to every waiting stream: it must carry the isolation of
// the stream it was launched for by then, or a stream of another SOCKS
// user takes it too.
TEST_F(HsClientCircuits, CannibalizedRendezvousCircuitIsItsStreamsAlone) {
  const hs_descriptor_t *desc = cache_desc(3);
  options.get()->UseEntryGuards_ = 0;  // the open circuit may be reused
  // Its last hop, the rendezvous point, is some relay outside the
  // consensus.
  extend_info_t *point = intro_ei(desc, 0);
  origin_circuit_t *vanguard = client_circ(CIRCUIT_PURPOSE_HS_VANGUARDS, point);
  extend_info_free(point);
  // An open vanguard circuit belongs to no service yet, so the identity that client_circ gave it
  // is removed before it is offered for reuse.
  hs_ident_circuit_free(vanguard->hs_ident);
  // These two flags describe the kind of circuit the request will want; make_live then opens it
  // with the chosen exit as its hop.
  vanguard->build_state->is_internal = 1;
  vanguard->build_state->need_capacity = 1;
  make_live(vanguard);
  // Two streams to the service from two SOCKS users; the other one waits.
  auto as_user = [](entry_connection_t *conn, const char *user) {
    socks_request_t *req = conn->socks_request;
    req->username = vek_strdup(user);
    req->username_len = strlen(user);
    // The default isolation flags separate streams by SOCKS credentials, so two user names make
    // the streams incompatible with each other's circuits.
    conn->isolation_flags = ISO_DEFAULT;
    conn->original_dest_address = vek_strdup(req->address);
    return conn;
  };
  entry_connection_t *other =
      as_user(stream(AP_CONN_STATE_CIRCUIT_WAIT), "other");
  // Queued before the circuit is reused, so this stream is among those the circuit is offered to
  // when it opens.
  connection_ap_mark_as_pending_circuit(other);
  entry_connection_t *mine = as_user(stream(AP_CONN_STATE_CIRCUIT_WAIT), "me");
  fixture_logs.clear();

  origin_circuit_t *circ = nullptr;
  EXPECT_EQ(0, circuit_get_open_circ_or_launch(
                   mine, CIRCUIT_PURPOSE_C_REND_ACTIVE, &circ));
  // The same pointer shows that the open circuit was taken over and no new one was launched.
  ASSERT_EQ(vanguard, circ) << fixture_logs.dump();
  EXPECT_EQ(CIRCUIT_PURPOSE_C_ESTABLISH_REND, circ->base_.purpose);
  // The circuit is bound to the stream that asked for it, and no stream with other isolation
  // values has been mixed in; the check below then turns the other user away.
  EXPECT_EQ(ENTRY_TO_CONN(mine)->global_identifier, circ->isolating_stream_id);
  EXPECT_EQ(0, circ->iso_fields_mixed);
  EXPECT_FALSE(connection_edge_compatible_with_circuit(other, circ));
  EXPECT_FALSE(fixture_logs.has("seemingly incompatible")) << fixture_logs.dump();
}

// ---- RENDEZVOUS_ESTABLISHED and RENDEZVOUS2 ----------------------------------------------

TEST_F(HsClientCircuits, RendezvousEstablishedOnlyAfterTheRequest) {
  struct row_t {
    const char *name;
    uint8_t purpose;
    bool sent;
    int want;
    const char *log;
  };
  const row_t rows[] = {
      {"requested", CIRCUIT_PURPOSE_C_ESTABLISH_REND, true, 0,
       "This circuit is now ready for rendezvous."},
      {"never requested", CIRCUIT_PURPOSE_C_ESTABLISH_REND, false, -1,
       "we hadn't requested one! Closing circuit."},
      {"already established", CIRCUIT_PURPOSE_C_REND_READY, true, -1,
       "we were not expecting one. Closing circuit."},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    origin_circuit_t *circ = client_circ(row.purpose);
    // Separates the first two rows, which share a purpose: a relay's answer counts only if the
    // request was really sent.
    circ->hs_ident->establish_rendezvous_sent = row.sent;
    fixture_logs.clear();
    // The cell carries no data, so a null body of length 0 is the normal input and not an error
    // case.
    EXPECT_EQ(row.want, hs_client_receive_rendezvous_acked(circ, nullptr, 0));
    EXPECT_TRUE(fixture_logs.has(row.log));
    if (row.want == 0) {
      EXPECT_EQ(CIRCUIT_PURPOSE_C_REND_READY, circ->base_.purpose);
      // Success stamps the circuit with the current time.
      EXPECT_EQ(approx_time(), circ->base_.dirty_since);
    } else {
      EXPECT_TRUE(closed(circ, END_CIRC_REASON_VEKPROTOCOL));
    }
  }
}

// RENDEZVOUS2 as the service builds it for the client's circuit.
class HsClientRendezvous2 : public HsClientCircuits {
 public:
  // The first two pairs stand for the intro point's keys, client for the client's half of the
  // handshake and ephemeral for the service's. They stay the same throughout a test, so circ() and
  // cell() agree on the keys.
  void SetUp() override {
    HsClientCircuits::SetUp();
    ed25519_keypair_generate(&auth, 0);
    curve25519_keypair_generate(&enc, 0);
    curve25519_keypair_generate(&client, 0);
    curve25519_keypair_generate(&ephemeral, 0);
  }
  origin_circuit_t *circ(uint8_t purpose) {
    origin_circuit_t *c = client_circ(purpose);
    // The client knows just the public halves of the service's keys, together with its own whole
    // pair. The service's side in cell() works from its private keys and the client's public one,
    // and both reach the same secrets.
    c->hs_ident->intro_auth_pk = auth.pubkey;
    c->hs_ident->intro_enc_pk = enc.pubkey;
    c->hs_ident->rendezvous_client_kp = client;
    return c;
  }
  std::vector<uint8_t> cell() const {
    hs_ntor_rend_cell_keys_t keys{};
    EXPECT_EQ(0, hs_ntor_service_get_rendezvous1_keys(
                     &auth.pubkey, &enc, &ephemeral, &client.pubkey, &keys));
    // The body is the 32-byte public key followed by the 32-byte MAC, 64 bytes in all.
    std::vector<uint8_t> out(ephemeral.pubkey.public_key,
                             ephemeral.pubkey.public_key + 32);
    out.insert(out.end(), keys.rend_cell_auth_mac,
               keys.rend_cell_auth_mac + 32);
    return out;
  }
  ed25519_keypair_t auth{};
  curve25519_keypair_t enc{}, client{}, ephemeral{};
};

TEST_F(HsClientRendezvous2, BeforeTheRendezvousIsEstablishedIsRefused) {
  // The cell itself is correct, so the refusal can only come from the circuit's purpose.
  origin_circuit_t *c = circ(CIRCUIT_PURPOSE_C_ESTABLISH_REND);
  const std::vector<uint8_t> body = cell();
  EXPECT_EQ(-1, hs_client_receive_rendezvous2(c, body.data(), body.size()));
  EXPECT_TRUE(closed(c, END_CIRC_REASON_VEKPROTOCOL));
  EXPECT_TRUE(fixture_logs.has("Unexpected RENDEZVOUS2 cell on circuit"));
}

TEST_F(HsClientRendezvous2, BadMacOrShortCellIsRefused) {
  struct row_t {
    const char *name;
    size_t flip;  // byte to flip; past the end: truncate by one
    const char *log;
  };
  // Bytes 0 to 31 are the key and 32 to 63 the MAC, so 3 falls in the former and 40 in the latter.
  // A changed key alters the derived secrets, so it too shows up as a bad MAC. Offset 64 equals
  // the body size, so nothing is flipped and the last byte is removed, leaving 63.
  const row_t rows[] = {
      {"flipped MAC byte", 40, "Invalid MAC in RENDEZVOUS2. Rejecting cell."},
      {"flipped key byte", 3, "Invalid MAC in RENDEZVOUS2. Rejecting cell."},
      {"one byte short", 64, "RENDEZVOUS2"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    origin_circuit_t *c = circ(CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED);
    std::vector<uint8_t> body = cell();
    if (row.flip < body.size())
      body[row.flip] ^= 1;
    else
      body.pop_back();
    fixture_logs.clear();
    EXPECT_EQ(-1, hs_client_receive_rendezvous2(c, body.data(), body.size()));
    EXPECT_TRUE(closed(c, END_CIRC_REASON_VEKPROTOCOL));
    EXPECT_TRUE(fixture_logs.has(row.log)) << fixture_logs.dump();
  }
}

TEST_F(HsClientRendezvous2, GoodMacAddsTheEndToEndHop) {
  // The service's answer and the INTRODUCE_ACK travel on different circuits, so RENDEZVOUS2 may
  // arrive first; both purposes have to accept it.
  for (uint8_t purpose : {CIRCUIT_PURPOSE_C_REND_READY,
                          CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED}) {
    SCOPED_TRACE(int(purpose));
    origin_circuit_t *c = circ(purpose);
    const std::vector<uint8_t> body = cell();
    fixture_logs.clear();
    EXPECT_EQ(0, hs_client_receive_rendezvous2(c, body.data(), body.size()));
    EXPECT_TRUE(fixture_logs.has("Got RENDEZVOUS2 cell from hidden service"));
    EXPECT_FALSE(c->base_.marked_for_close);
    EXPECT_EQ(CIRCUIT_PURPOSE_C_REND_ACTIVE, c->base_.purpose);
    // The service's hop is the last one of the path.
    ASSERT_NE(nullptr, c->cpath);
    // The path is a circular list, so the hop before the first one is the last.
    EXPECT_EQ(CPATH_STATE_OPEN, c->cpath->prev->state);
  }
}

// ---- Closing and freeing ------------------------------------------------------------------

TEST_F(HsClientCircuits, RendezvousTimeoutIsToldToItsStreams) {
  struct row_t {
    const char *name;
    uint8_t purpose;
    int reason;
    uint8_t code;
  };
  // The streams get an error code only when both conditions hold, a rendezvous circuit and a
  // timeout; the other two rows each drop one of them and expect 0.
  const row_t rows[] = {
      {"rendezvous circuit timed out", CIRCUIT_PURPOSE_C_REND_READY,
       END_CIRC_REASON_TIMEOUT, SOCKS5_HS_REND_FAILED},
      {"rendezvous circuit closed otherwise", CIRCUIT_PURPOSE_C_REND_READY,
       END_CIRC_REASON_FINISHED, 0},
      {"intro circuit timed out", CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT,
       END_CIRC_REASON_TIMEOUT, 0},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    origin_circuit_t *c = client_circ(row.purpose);
    entry_connection_t *conn = stream(AP_CONN_STATE_CIRCUIT_WAIT);
    c->p_streams = &conn->edge_;
    // The reason is written straight into the circuit and the cleanup called directly, so the
    // handler runs without the circuit being marked for close.
    c->base_.mark_orig_reason = row.reason;
    hs_client_circuit_cleanup_on_close(c);
    // Detached again because the stream was linked by hand; the circuit should not still point to
    // it at teardown.
    c->p_streams = nullptr;
    EXPECT_EQ(row.code, socks_code(conn));
  }
}

TEST_F(HsClientCircuits, FailedIntroCircuitsAreRecordedAgainstTheirPoint) {
  struct row_t {
    const char *name;
    uint8_t purpose;
    int reason;
    bool with_build_state;
    int unreachable;  // -1: no record
    bool timed_out;
  };
  // A timeout says little while the circuit is still being built and leaves no record. Once the
  // client is waiting for the ack, it sets timed_out but does not raise the unreachable count.
  // Other failures count as unreachable in both phases, provided the build state is there to tell
  // which point was meant.
  const row_t rows[] = {
      {"building, failed", CIRCUIT_PURPOSE_C_INTRODUCING,
       END_CIRC_REASON_CHANNEL_CLOSED, true, 1, false},
      {"building, timed out", CIRCUIT_PURPOSE_C_INTRODUCING,
       END_CIRC_REASON_TIMEOUT, true, -1, false},
      {"building, no build state", CIRCUIT_PURPOSE_C_INTRODUCING,
       END_CIRC_REASON_CHANNEL_CLOSED, false, -1, false},
      {"awaiting the ack, failed", CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT,
       END_CIRC_REASON_CHANNEL_CLOSED, true, 1, false},
      {"awaiting the ack, timed out", CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT,
       END_CIRC_REASON_TIMEOUT, true, 0, true},
      {"acked", CIRCUIT_PURPOSE_C_INTRODUCE_ACKED, END_CIRC_REASON_FINISHED,
       true, -1, false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    ed25519_keypair_generate(&service, 0);  // a service of its own
    const hs_descriptor_t *desc = cache_desc(1);
    origin_circuit_t *c = intro_circ(row.purpose, desc, 0);
    if (!row.with_build_state) {
      // The chosen exit is freed first because it is reached through the build state; the pointer
      // is then cleared so that the cleanup sees a circuit without one.
      extend_info_free(c->build_state->chosen_exit);
      vek_free(c->build_state);
      c->build_state = nullptr;
    }
    c->base_.mark_orig_reason = row.reason;
    hs_client_circuit_cleanup_on_free(c);
    const hs_cache_intro_state_t *state = record(desc, 0);
    if (row.unreachable < 0) {
      // No record at all is expected here, not one with a count of zero, so there is nothing
      // further to compare.
      EXPECT_EQ(nullptr, state);
      continue;
    }
    ASSERT_NE(nullptr, state);
    EXPECT_EQ(uint32_t(row.unreachable), state->unreachable_count);
    EXPECT_EQ(row.timed_out, bool(state->timed_out));
  }
}

TEST_F(HsClientCircuits, FiveUnreachableFailuresMakeAPointUnusable) {
  const hs_descriptor_t *desc = cache_desc(1);
  for (int i = 0; i < 5; ++i) {
    // Checked before each failure is added, that is with 0 to 4 of them recorded, so the point
    // must still be usable after the fourth.
    EXPECT_EQ(1, hs_client_any_intro_points_usable(&service.pubkey, desc));
    origin_circuit_t *c =
        intro_circ(CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, desc, 0);
    // A closed channel raises the unreachable count; a timeout in this phase would leave it at
    // zero and the limit would not be reached.
    c->base_.mark_orig_reason = END_CIRC_REASON_CHANNEL_CLOSED;
    hs_client_circuit_cleanup_on_free(c);
  }
  EXPECT_EQ(0, hs_client_any_intro_points_usable(&service.pubkey, desc));
}

TEST_F(HsClientCircuits, ReplacedDescriptorClosesIntroCircuitsToItsPoints) {
  const hs_descriptor_t *desc = cache_desc(2);
  origin_circuit_t *mine =
      intro_circ(CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, desc, 1);
  // A descriptor of its own with a different point, so its circuit must survive the closing of
  // those that lead to points of desc.
  const auto other = make_desc(1);
  origin_circuit_t *elsewhere =
      intro_circ(CIRCUIT_PURPOSE_C_INTRODUCING, other->desc, 0);
  hs_client_close_intro_circuits_from_desc(desc);
  EXPECT_TRUE(closed(mine, END_CIRC_REASON_FINISHED));
  EXPECT_FALSE(elsewhere->base_.marked_for_close);
}

}  // namespace
