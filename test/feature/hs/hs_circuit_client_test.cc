// What a client sends on its onion-service circuits: an INTRODUCE1 that
// the in-process introduction point passes on to the service, which then
// heads for the client's rendezvous point; the refusals when that point
// cannot be named; and the questions the circuit code asks.
#include <gtest/gtest.h>

#include <cstring>

#include "core/or/circuit/circuitlist.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/flow/congestion_control_st.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info_st.h"
#include "feature/hs/hs_circuit_fixture.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/vekcert.h"

namespace {

// Drives hs_circ_send_introduce1 and the queries around it from the client's side, against the
// service and relay that the base fixture sets up. SetUp copies the public keys of ip_ into
// desc_ip_, so a cell made from that entry can be opened by the service, which holds the private
// halves. rend_circ makes the waiting rendezvous circuit and client_intro_leg the circuit that
// carries the cell; the first test passes both to the send call and follows the cell to the
// service with run and answers. desc_ip_ points into cert_, so the two must live equally long.
class HsCircuitClient : public HsCircuits {
 protected:
  void SetUp() override {
    // Must come first: it creates service_ and ip_, which are null until then and are read just
    // below.
    HsCircuits::SetUp();
    // The descriptor's view of the service's introduction point.
    cert_.signed_key = ip_->auth_key_kp.pubkey;
    desc_ip_.auth_key_cert = &cert_;
    desc_ip_.enc_key = ip_->enc_key_kp.pubkey;
  }
  // A client rendezvous circuit (10) to RP (taken) with its cookie and key
  // pair, as ESTABLISH_RENDEZVOUS left them.
  origin_circuit_t *rend_circ(extend_info_t *rp) {
    origin_circuit_t *circ = new_origin(CIRCUIT_PURPOSE_C_REND_READY);
    // No launch happens for this circuit, so the build state that fake_launch would attach is
    // allocated here.
    circ->build_state = static_cast<cpath_build_state_t *>(
        vek_calloc(1, sizeof(cpath_build_state_t)));
    circ->build_state->chosen_exit = rp;
    circ->hs_ident = hs_ident_circuit_new(&service_->keys.identity_pk);
    crypto_rand(reinterpret_cast<char *>(circ->hs_ident->rendezvous_cookie),
                HS_REND_COOKIE_LEN);
    EXPECT_EQ(0, curve25519_keypair_generate(
                     &circ->hs_ident->rendezvous_client_kp, 0));
    return circ;
  }
  // A client introduction circuit on a new leg to the relay.
  leg_t client_intro_leg() {
    leg_t leg = new_leg();
    leg.origin->base_.purpose = CIRCUIT_PURPOSE_C_INTRODUCING;
    leg.origin->hs_ident = hs_ident_circuit_new(&service_->keys.identity_pk);
    // The same key as in cert_, so the circuit and the descriptor entry name one introduction
    // point.
    leg.origin->hs_ident->intro_auth_pk = ip_->auth_key_kp.pubkey;
    return leg;
  }

  vek_cert_t cert_{};
  hs_desc_intro_point_t desc_ip_{};
};

TEST_F(HsCircuitClient, Introduce1ReachesTheServiceWhichHeadsForTheRendezvousPoint) {
  const leg_t service = launched_intro(ip_);
  // The service has to be established before the client sends, or the relay has no circuit to pass
  // the introduction on to.
  ASSERT_EQ(0, establish(service));
  const leg_t client = client_intro_leg();
  extend_info_t *rp = relay_ei();
  // Copied before rend_circ takes rp over. The length is given because the digest is binary:
  // relay_ei fills in 1, 2, 3 and then zeros, where a C string would end.
  const std::string rp_id(rp->identity_digest, DIGEST_LEN);
  origin_circuit_t *rend = rend_circ(rp);
  hs_circ_setup_congestion_control(rend, 31, false);

  ASSERT_EQ(0, hs_circ_send_introduce1(client.origin, rend, &desc_ip_,
                                       subcredential(), nullptr));
  EXPECT_EQ(0, memcmp(rend->hs_ident->rendezvous_cookie,
                      client.origin->hs_ident->rendezvous_cookie,
                      HS_REND_COOKIE_LEN));
  // This one run takes INTRODUCE1 to the relay, the acknowledgement back to the client and
  // INTRODUCE2 on to the service.
  run();
  const auto acks = answers(client);
  ASSERT_EQ(1u, acks.size());
  EXPECT_EQ(RELAY_COMMAND_INTRODUCE_ACK, acks[0].command);
  EXPECT_EQ(HS_CELL_INTRO_ACK_SUCCESS, hs_cell_parse_introduce_ack(
                                           acks[0].body.data(),
                                           acks[0].body.size()));

  // establish has already collected INTRO_ESTABLISHED, so INTRODUCE2 is the one answer left on
  // this leg.
  const auto got = answers(service);
  ASSERT_EQ(1u, got.size());
  ASSERT_EQ(RELAY_COMMAND_INTRODUCE2, got[0].command);
  ASSERT_EQ(0, hs_service_receive_introduce2(service.origin,
                                             got[0].body.data(),
                                             got[0].body.size()));
  const auto launched_rend = launched(CIRCUIT_PURPOSE_S_CONNECT_REND_POINT);
  ASSERT_EQ(1u, launched_rend.size());
  const origin_circuit_t *service_rend = launched_rend[0].circ;
  EXPECT_EQ(rp_id,
            std::string(service_rend->build_state->chosen_exit->identity_digest,
                        DIGEST_LEN));
  EXPECT_EQ(0, memcmp(rend->hs_ident->rendezvous_cookie,
                      service_rend->hs_ident->rendezvous_cookie,
                      HS_REND_COOKIE_LEN));
  // The client asked for congestion control, so the service set it up.
  ASSERT_TRUE(service_rend->base_.ccontrol);
  // The service uses its own increment, cc_sendme_inc, and not the 31 given to the client's
  // circuit above.
  EXPECT_EQ(cc_sendme_inc, service_rend->base_.ccontrol->sendme_inc);
}

TEST_F(HsCircuitClient, Introduce1NeedsAUsableRendezvousPoint) {
  struct row {
    const char *name;
    void (*breakit)(origin_circuit_t *rend);
    // Whether the refusal also closes the rendezvous circuit; a missing rendezvous point is the
    // one row that leaves it open.
    bool rend_closed;
    const char *log;
  };
  const row rows[] = {
      {"no chosen rendezvous point",
       [](origin_circuit_t *rend) {
         extend_info_free(rend->build_state->chosen_exit);
       },
       false, "Unable to get rendezvous point for circuit"},
      {"rendezvous point without an onion key",
       [](origin_circuit_t *rend) {
         memset(&rend->build_state->chosen_exit->curve25519_onion_key, 0,
                sizeof(curve25519_public_key_t));
       },
       true, "The chosen rendezvous point is unusable. Closing circuit."},
      {"rendezvous point without an address",
       [](origin_circuit_t *rend) {
         // Clears the whole array, so no second address is left to fall back on.
         memset(rend->build_state->chosen_exit->orports, 0,
                sizeof(rend->build_state->chosen_exit->orports));
       },
       true, "The chosen rendezvous point is unusable. Closing circuit."},
      {"no cookie yet",
       [](origin_circuit_t *rend) {
         memset(rend->hs_ident->rendezvous_cookie, 0, HS_REND_COOKIE_LEN);
       },
       true, nullptr},
  };
  const leg_t client = client_intro_leg();
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Two rows expect the same message, so without this the earlier row's log would satisfy the
    // later one.
    logs_.clear();
    origin_circuit_t *rend = rend_circ(relay_ei());
    r.breakit(rend);
    EXPECT_EQ(-1, hs_circ_send_introduce1(client.origin, rend, &desc_ip_,
                                          subcredential(), nullptr));
    if (r.log) {
      EXPECT_TRUE(logs_.has(r.log));
    }
    EXPECT_EQ(r.rend_closed, rend->base_.marked_for_close != 0);
    // Gives a wrongly sent cell the chance to arrive; without it the empty answer list would prove
    // nothing.
    run();
    EXPECT_TRUE(answers(client).empty());
  }
}

TEST_F(HsCircuitClient, RendezvousSentInIntroduce1OnceTheServiceKeyIsKnown) {
  origin_circuit_t *rend = rend_circ(relay_ei());
  EXPECT_FALSE(hs_circ_is_rend_sent_in_intro1(rend));
  // Nothing else changes between the two calls, so this key alone turns the answer from false to
  // true.
  rend->hs_ident->intro_enc_pk = ip_->enc_key_kp.pubkey;
  EXPECT_TRUE(hs_circ_is_rend_sent_in_intro1(rend));
}

TEST_F(HsCircuitClient, CongestionControlPathTypeFollowsTheService) {
  struct row {
    const char *name;
    bool single_onion;
    const char *layer3;  // HSLayer3Nodes, or null
    cc_path_t path;
  };
  const row rows[] = {
      {"onion service", false, nullptr, CC_PATH_ONION},
      {"single onion service", true, nullptr, CC_PATH_ONION_SOS},
      {"onion service with layer-three vanguards", false,
       "$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
       CC_PATH_ONION_VG},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    routerset_t *set = nullptr;
    if (r.layer3) {
      set = routerset_new();
      ASSERT_EQ(0, routerset_parse(set, r.layer3, "HSLayer3Nodes"));
    }
    options_.get()->HSLayer3Nodes = set;
    origin_circuit_t *circ = new_origin(CIRCUIT_PURPOSE_C_REND_READY);
    hs_circ_setup_congestion_control(circ, 33, r.single_onion);
    ASSERT_TRUE(circ->base_.ccontrol);
    // The increment is the caller's argument whatever the path: 33 goes in and 33 is kept in all
    // three rows.
    EXPECT_EQ(33, circ->base_.ccontrol->sendme_inc);
    EXPECT_EQ(hs_circ_cc_path_type(r.single_onion), int(r.path));
    // Cleared before the set is freed, or the options would be left holding a dangling pointer.
    options_.get()->HSLayer3Nodes = nullptr;
    routerset_free(set);
  }
}

}  // namespace
