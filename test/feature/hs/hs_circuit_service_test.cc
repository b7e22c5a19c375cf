// The service's circuits: introduction circuits launched, established
// through the in-process relay and trimmed to the number wanted; INTRODUCE2
// accepted or refused; rendezvous circuits launched, retried within their
// limits, and joined to a client through the relay with an end-to-end hop.
#include <gtest/gtest.h>

#include <cstring>

#include "core/crypto/hs_ntor.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/crypt_path_st.h"
#include "feature/hs/hs_circuit_fixture.h"
#include "feature/hs/hs_circuitmap.h"

namespace {

// ---- Introduction circuits ------------------------------------------------------

TEST_F(HsCircuits, IntroCircuitIsEstablishedThroughTheRelay) {
  leg_t leg = launched_intro(ip_);
  ASSERT_EQ(1u, launches_.size());
  EXPECT_EQ(CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, launches_[0].purpose);
  EXPECT_EQ(LAUNCH_NEED_UPTIME | LAUNCH_IS_INTERNAL, launches_[0].flags);
  EXPECT_EQ(1u, service_->state.launches_in_window);
  // Two lookups, two answers: the circuit belongs to the point from its launch on, but counts as
  // established only after INTRO_ESTABLISHED has been handled.
  EXPECT_EQ(leg.origin, hs_circ_service_get_intro_circ(ip_));
  EXPECT_EQ(nullptr, hs_circ_service_get_established_intro_circ(ip_));

  // Opening the circuit sends ESTABLISH_INTRO, and run lets the relay answer. The relay can check
  // the cell because launched_intro gave both ends the same circuit nonce.
  hs_service_circuit_has_opened(leg.origin);
  run();
  EXPECT_EQ(CIRCUIT_PURPOSE_INTRO_POINT, leg.relay->base_.purpose);
  auto got = answers(leg);
  ASSERT_EQ(1u, got.size());
  ASSERT_EQ(RELAY_COMMAND_INTRO_ESTABLISHED, got[0].command);
  ASSERT_EQ(0, hs_service_receive_intro_established(
                   leg.origin, got[0].body.data(), got[0].body.size()));
  EXPECT_EQ(CIRCUIT_PURPOSE_S_INTRO_OPEN, leg.origin->base_.purpose);
  EXPECT_EQ(leg.origin, hs_circ_service_get_established_intro_circ(ip_));

  // A second INTRO_ESTABLISHED is refused and the circuit closes.
  EXPECT_EQ(-1, hs_service_receive_intro_established(
                    leg.origin, got[0].body.data(), got[0].body.size()));
  // Purpose 17 is CIRCUIT_PURPOSE_S_INTRO_OPEN, set by the first answer. The handler takes this
  // cell only while the circuit is still establishing, so replaying the same body is enough to be
  // refused.
  EXPECT_TRUE(logs_.has("Received an INTRO_ESTABLISHED cell on a non "
                        "introduction circuit of purpose 17"));
  EXPECT_TRUE(leg.origin->base_.marked_for_close);
  // Once marked for close, the circuit is no longer returned as the point's circuit.
  EXPECT_EQ(nullptr, hs_circ_service_get_intro_circ(ip_));
}

TEST_F(HsCircuits, IntroCircuitOfAnUnknownPointCloses) {
  // Assembled by hand, since launched_intro would give the circuit the key of a point the service
  // knows.
  leg_t leg = new_leg();
  leg.origin->base_.purpose = CIRCUIT_PURPOSE_S_ESTABLISH_INTRO;
  leg.origin->hs_ident = hs_ident_circuit_new(&service_->keys.identity_pk);
  ed25519_keypair_t other;
  ASSERT_EQ(0, ed25519_keypair_generate(&other, 0));
  leg.origin->hs_ident->intro_auth_pk = other.pubkey;
  hs_service_circuit_has_opened(leg.origin);
  EXPECT_TRUE(logs_.has("Unknown introduction point auth key on circuit"));
  EXPECT_TRUE(leg.origin->base_.marked_for_close);
  run();
  // Still an ordinary relay circuit after run, so no ESTABLISH_INTRO was sent before the close.
  EXPECT_EQ(CIRCUIT_PURPOSE_OR_RELAY, leg.relay->base_.purpose);
}

TEST_F(HsCircuits, SingleOnionServiceGoesDirectOnlyOnTheFirstAttempt) {
  struct row {
    const char *name;
    bool single, direct;
    uint32_t retries;
    int result, flags;
  };
  const int full = LAUNCH_NEED_UPTIME | LAUNCH_IS_INTERNAL;
  const row rows[] = {
      {"first attempt, direct", true, true, 1, 0, full | LAUNCH_ONEHOP_TUNNEL},
      {"retry, direct asked", true, true, 2, 0, full},
      {"single onion, not direct", true, false, 1, 0, full},
      {"hidden service", false, false, 1, 0, full},
      {"hidden service asking for direct", false, true, 1, -1, 0},
  };
  // One object serves all rows: fake_launch keeps a duplicate, and this one is freed at the end.
  extend_info_t *ei = relay_ei();
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Each row reads launches_[0] or expects an empty list, so launches of earlier rows must go.
    launches_.clear();
    service_->config.is_single_onion = r.single;
    // The count includes the attempt about to be made, as in launched_intro, which raises it
    // before launching. So 1 is a first attempt and 2 a retry, which loses LAUNCH_ONEHOP_TUNNEL
    // even when direct is asked for.
    ip_->circuit_retries = r.retries;
    EXPECT_EQ(r.result, hs_circ_launch_intro_point(service_, ip_, ei,
                                                   r.direct));
    if (r.result == 0) {
      ASSERT_EQ(1u, launches_.size());
      EXPECT_EQ(r.flags, launches_[0].flags);
    } else {
      // The refusal comes before the launcher is called; otherwise the fake would have recorded a
      // launch.
      EXPECT_TRUE(launches_.empty());
    }
  }
  extend_info_free(ei);
}

TEST_F(HsCircuits, ExtraIntroCircuitsBecomeGeneralAndTheirPointsGo) {
  // Five points for three wanted: the fourth and fifth circuits to open
  // are not needed.
  service_->config.num_intro_points = 3;
  std::vector<hs_service_intro_point_t *> ips{ip_};
  while (ips.size() < 5)
    ips.push_back(add_intro_point(service_->desc_current));
  extend_info_t *ei = relay_ei();
  std::vector<leg_t> legs;
  for (hs_service_intro_point_t *ip : ips) {
    legs.push_back(new_leg());
    // Still building: they open one by one below.
    circuit_set_state(&legs.back().origin->base_, CIRCUIT_STATE_BUILDING);
    // Legs are handed out first in, first out, and one is queued just before each launch, so
    // legs[i] belongs to ips[i].
    launch_on(legs.back());
    ip->circuit_retries = 1;
    ASSERT_EQ(0, hs_circ_launch_intro_point(service_, ip, ei, false));
  }
  extend_info_free(ei);
  for (size_t i = 0; i < legs.size(); ++i) {
    SCOPED_TRACE(i);
    origin_circuit_t *circ = legs[i].origin;
    // The state has to change before the handler runs, because the handler weighs the circuits
    // already open against the number wanted. At i = 3 three others are open, so this one is
    // surplus.
    circuit_set_state(&circ->base_, CIRCUIT_STATE_OPEN);
    hs_service_circuit_has_opened(circ);
    if (i < 3) {
      EXPECT_EQ(CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, circ->base_.purpose);
      continue;
    }
    // Either purpose will do: what matters is that the circuit has stopped being an introduction
    // circuit and can serve something else.
    EXPECT_TRUE(circ->base_.purpose == CIRCUIT_PURPOSE_HS_VANGUARDS ||
                circ->base_.purpose == CIRCUIT_PURPOSE_C_GENERAL);
    EXPECT_TRUE(circ->build_state->is_internal);
    // With the ident and the map token gone, the circuit can no longer be found as belonging to
    // the service.
    EXPECT_EQ(nullptr, circ->hs_ident);
    EXPECT_EQ(nullptr, circ->base_.hs_token);
  }
  EXPECT_EQ(2, logs_.count("Repurposing it to general and leaving internal."));
  // Five points less the two whose circuits were given away leaves three.
  EXPECT_EQ(3, digest256map_size(service_->desc_current->intro_points.map));
  run();
  int establishing = 0;
  for (const leg_t &leg : legs)
    establishing += !answers(leg).empty();
  // Only the three kept circuits sent ESTABLISH_INTRO and got an answer; the two repurposed ones
  // stayed silent.
  EXPECT_EQ(3, establishing);
}

// ---- INTRODUCE2 -------------------------------------------------------------------

TEST_F(HsCircuits, Introduce2IsAcceptedOrRefused) {
  struct row {
    const char *name;
    // The rows use lambdas without captures, so the fixture is passed in. Through an HsCircuits
    // reference the derived test class can reach only public members, and ip_ is one of them.
    void (*tamper)(HsCircuits &, intro_request_t &, bytes &,
                   origin_circuit_t *);
    int result;
    const char *log;  // may be null
  };
  const row rows[] = {
      {"accepted", [](HsCircuits &, intro_request_t &, bytes &,
                      origin_circuit_t *) {}, 0, nullptr},
      {"bad MAC",
       [](HsCircuits &, intro_request_t &, bytes &cell, origin_circuit_t *) {
         // The MAC stands at the end of the cell, so flipping one bit of the last byte spoils the
         // MAC and leaves the encrypted part as it was.
         cell.back() ^= 1;
       },
       -1, "Invalid MAC validation for INTRODUCE2 cell"},
      {"unknown authentication key",
       [](HsCircuits &, intro_request_t &, bytes &, origin_circuit_t *circ) {
         ed25519_keypair_t other;
         ASSERT_EQ(0, ed25519_keypair_generate(&other, 0));
         // The cell itself stays valid; the service looks the point up by the key on the circuit,
         // and that lookup fails.
         circ->hs_ident->intro_auth_pk = other.pubkey;
       },
       -1, "Unknown introduction auth key when handling an INTRODUCE2 cell"},
      {"another service's subcredential",
       [](HsCircuits &f, intro_request_t &r, bytes &cell, origin_circuit_t *) {
         // Static because the request keeps a pointer to it after the lambda has returned.
         static hs_subcredential_t other;
         crypto_rand(reinterpret_cast<char *>(other.subcred), 32);
         r.subcredential = &other;
         // The subcredential goes into the keys of the cell, so changing the request alone would
         // do nothing: the cell has to be built again.
         cell = introduce2(f.ip_, r);
       },
       -1, "Invalid MAC validation for INTRODUCE2 cell"},
      {"not an established introduction circuit",
       [](HsCircuits &, intro_request_t &, bytes &, origin_circuit_t *circ) {
         circ->base_.purpose = CIRCUIT_PURPOSE_S_ESTABLISH_INTRO;
       },
       -1, "Received an INTRODUCE2 cell on a non introduction circuit of "
           "purpose 16"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    launches_.clear();
    logs_.clear();
    // A fresh request per row means a fresh cookie and client key, so no row is refused as a
    // replay of an earlier one.
    intro_request_t req = new_request();
    bytes cell = introduce2(ip_, req);
    origin_circuit_t *circ = intro_circ(ip_);
    r.tamper(*this, req, cell, circ);
    // The point is shared by all rows and its count carries over, so each row compares with the
    // value just before its own cell.
    const uint64_t accepted_before = ip_->introduce2_count;
    EXPECT_EQ(r.result,
              hs_service_receive_introduce2(circ, cell.data(), cell.size()));
    if (r.log) {
      EXPECT_TRUE(logs_.has(r.log));
    }
    if (r.result < 0) {
      EXPECT_TRUE(launches_.empty());
      EXPECT_EQ(accepted_before, ip_->introduce2_count);
      continue;
    }
    EXPECT_EQ(accepted_before + 1, ip_->introduce2_count);
    const auto rend = launched(CIRCUIT_PURPOSE_S_CONNECT_REND_POINT);
    ASSERT_EQ(1u, rend.size());
    EXPECT_EQ(LAUNCH_NEED_CAPACITY | LAUNCH_IS_INTERNAL, rend[0].flags);
    const origin_circuit_t *rc = rend[0].circ;
    // The time limit for reaching the rendezvous point starts at acceptance: with the clock at
    // 1700000000 it ends at 1700000030.
    EXPECT_EQ(approx_time() + 30, rc->build_state->expiry_time);
    EXPECT_EQ(0, rc->build_state->failure_count);
    ASSERT_TRUE(rc->hs_ident);
    EXPECT_EQ(0, memcmp(req.cookie, rc->hs_ident->rendezvous_cookie, 20));
    EXPECT_TRUE(ed25519_pubkey_eq(&service_->keys.identity_pk,
                                  &rc->hs_ident->identity_pk));
    // The request left cc false, so the service sets up no congestion control.
    EXPECT_EQ(nullptr, rc->base_.ccontrol);
  }
}

TEST_F(HsCircuits, RendezvousCookieReplayIsRefusedForFiveMinutes) {
  const intro_request_t first = new_request();
  origin_circuit_t *circ = intro_circ(ip_);
  const bytes cell = introduce2(ip_, first);
  ASSERT_EQ(0, hs_service_receive_introduce2(circ, cell.data(), cell.size()));

  // Another client key, so another encrypted section, but the same cookie.
  intro_request_t again = new_request();
  memcpy(again.cookie, first.cookie, sizeof(again.cookie));
  // The first cell came at kStart, so the replay below is 100 seconds later, the figure the log
  // message gives.
  update_approx_time(kStart + 100);
  const bytes replay = introduce2(ip_, again);
  EXPECT_EQ(-1,
            hs_service_receive_introduce2(circ, replay.data(), replay.size()));
  EXPECT_TRUE(logs_.has("We received an INTRODUCE2 cell with same "
                        "REND_COOKIE field 100 seconds ago. Dropping cell."));
  EXPECT_EQ(1u, launched(CIRCUIT_PURPOSE_S_CONNECT_REND_POINT).size());

  // A cookie last seen more than 300 seconds ago is new again.
  const intro_request_t later = new_request();
  const bytes fresh = introduce2(ip_, later);
  ASSERT_EQ(0, hs_service_receive_introduce2(circ, fresh.data(), fresh.size()));
  intro_request_t late = new_request();
  memcpy(late.cookie, later.cookie, sizeof(late.cookie));
  // The later cookie was first seen at kStart + 100. At kStart + 401 it is 301 seconds old, one
  // past the limit, so its second use is accepted.
  update_approx_time(kStart + 100 + 301);
  const bytes late_cell = introduce2(ip_, late);
  EXPECT_EQ(0, hs_service_receive_introduce2(circ, late_cell.data(),
                                             late_cell.size()));
  // The cells first, later and late each led to a launch; the replay at 100 seconds did not.
  EXPECT_EQ(3u, launched(CIRCUIT_PURPOSE_S_CONNECT_REND_POINT).size());
}

TEST_F(HsCircuits, InstanceAcceptsIntroductionsForItsMasterAddress) {
  // A load-balanced instance: clients reach it through the master
  // address, whose subcredential is one of the instance's own.
  auto *master = static_cast<ed25519_public_key_t *>(
      vek_calloc(1, sizeof(ed25519_public_key_t)));
  service_->config.fw_master_keys = smartlist_new();
  smartlist_add(service_->config.fw_master_keys, master);
  origin_circuit_t *circ = intro_circ(ip_);
  intro_request_t req = new_request();
  hs_subcredential_t master_subcred;
  crypto_rand(reinterpret_cast<char *>(master_subcred.subcred), 32);
  req.subcredential = &master_subcred;
  // This one cell is delivered twice. The first refusal must leave no replay record behind, or the
  // second delivery would fail even with the right subcredentials.
  const bytes cell = introduce2(ip_, req);

  // Without the instance's subcredentials nothing can be checked.
  EXPECT_EQ(-1, hs_service_receive_introduce2(circ, cell.data(), cell.size()));
  EXPECT_TRUE(launches_.empty());

  // The count has to match the length of the array allocated next.
  service_->state.fw_subcred_count = 2;
  service_->state.fw_subcreds = static_cast<hs_subcredential_t *>(
      vek_calloc(2, sizeof(hs_subcredential_t)));
  crypto_rand(reinterpret_cast<char *>(service_->state.fw_subcreds[0].subcred),
              32);
  // The matching subcredential is put second, behind a random one, so acceptance shows that the
  // service goes on past an entry that does not fit.
  service_->state.fw_subcreds[1] = master_subcred;
  EXPECT_EQ(0, hs_service_receive_introduce2(circ, cell.data(), cell.size()));
  EXPECT_EQ(1u, launched(CIRCUIT_PURPOSE_S_CONNECT_REND_POINT).size());
}

TEST_F(HsCircuits, RendezvousLaunchFlagsAndCongestionControl) {
  struct row {
    const char *name;
    bool single, cc;
    int flags;
  };
  const int base = LAUNCH_NEED_CAPACITY | LAUNCH_IS_INTERNAL;
  const row rows[] = {
      {"hidden service", false, false, base},
      {"single onion service", true, false, base | LAUNCH_ONEHOP_TUNNEL},
      {"congestion control asked for", false, true, base},
  };
  // One introduction circuit takes the cells of all rows, as a service gets many clients through
  // one point.
  origin_circuit_t *circ = intro_circ(ip_);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    launches_.clear();
    service_->config.is_single_onion = r.single;
    intro_request_t req = new_request();
    req.cc = r.cc;
    const bytes cell = introduce2(ip_, req);
    ASSERT_EQ(0, hs_service_receive_introduce2(circ, cell.data(), cell.size()));
    ASSERT_EQ(1u, launches_.size());
    EXPECT_EQ(r.flags, launches_[0].flags);
    // Congestion control exists on the new circuit exactly when the client asked for it, and
    // asking leaves the launch flags unchanged.
    EXPECT_EQ(r.cc, launches_[0].circ->base_.ccontrol != nullptr);
  }
}

// ---- Rendezvous retries -------------------------------------------------------------

class HsRendRetry : public HsCircuits {
 protected:
  // The rendezvous circuit of one accepted INTRODUCE2.
  origin_circuit_t *accepted_introduction() {
    const intro_request_t req = new_request();
    const bytes cell = introduce2(ip_, req);
    EXPECT_EQ(0, hs_service_receive_introduce2(intro_circ(ip_), cell.data(),
                                               cell.size()));
    const auto rend = launched(CIRCUIT_PURPOSE_S_CONNECT_REND_POINT);
    // Launches are recorded in order, so the last is the one for this cell. Null means nothing was
    // launched, which callers check first.
    return rend.empty() ? nullptr : rend.back().circ;
  }
};

TEST_F(HsRendRetry, FailedRendezvousCircuitIsTriedThreeTimesInAll) {
  origin_circuit_t *circ = accepted_introduction();
  ASSERT_TRUE(circ);
  for (int failures = 1; failures <= 3; ++failures) {
    SCOPED_TRACE(failures);
    // Closing the circuit launches the replacement within this call, so the launches can be
    // counted without run. Failure 1 gives two launches in all and failure 2 gives three; failure
    // 3 adds none.
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_TIMEOUT);
    const auto rend = launched(CIRCUIT_PURPOSE_S_CONNECT_REND_POINT);
    if (failures == 3) {
      EXPECT_EQ(3u, rend.size());
      EXPECT_TRUE(logs_.has("has failed with 2 attempts"));
      break;
    }
    ASSERT_EQ(size_t(failures) + 1, rend.size());
    origin_circuit_t *again = rend.back().circ;
    EXPECT_EQ(failures, again->build_state->failure_count);
    EXPECT_EQ(kStart + 30, again->build_state->expiry_time);
    EXPECT_EQ(rend[0].flags, rend.back().flags);
    // The old circuit is only marked for close, not freed, so its ident can still be read. The
    // retry needs the same cookie and keys, because the client is waiting on those.
    EXPECT_EQ(0, memcmp(circ->hs_ident, again->hs_ident,
                        sizeof(hs_ident_circuit_t)));
    // The next round must fail the replacement, since that is the circuit carrying the raised
    // failure count.
    circ = again;
  }
}

TEST_F(HsRendRetry, NoRetryAfterThirtySeconds) {
  origin_circuit_t *circ = accepted_introduction();
  ASSERT_TRUE(circ);
  // Exactly the expiry time set at acceptance, so the limit itself already counts as too late. The
  // single launch counted below is the first one.
  update_approx_time(kStart + 30);
  circuit_mark_for_close(&circ->base_, END_CIRC_REASON_TIMEOUT);
  EXPECT_EQ(1u, launched(CIRCUIT_PURPOSE_S_CONNECT_REND_POINT).size());
  EXPECT_TRUE(logs_.has("Giving up building."));
}

TEST_F(HsRendRetry, RepurposedRendezvousCircuitIsRetriedAndARefusedRetryLogged) {
  origin_circuit_t *circ = accepted_introduction();
  ASSERT_TRUE(circ);
  // Set only now, because the launch inside accepted_introduction has to succeed.
  refuse_launches_ = true;
  circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_C_GENERAL);
  // The fake records a refused launch too, with a null circuit, so the failed retry shows up as
  // the second entry.
  EXPECT_EQ(2u, launched(CIRCUIT_PURPOSE_S_CONNECT_REND_POINT).size());
  EXPECT_TRUE(logs_.has("Failed to launch rendezvous circuit to"));
}

// ---- Rendezvous with a client through the relay ----------------------------------------

TEST_F(HsCircuits, RendezvousJoinsTheClientWithAnEndToEndHop) {
  rendezvous_t rv = rendezvous();
  EXPECT_TRUE(rv.client.origin->hs_ident->establish_rendezvous_sent);
  origin_circuit_t *service = rv.service.origin;
  EXPECT_EQ(CIRCUIT_PURPOSE_S_REND_ACTIVE, service->base_.purpose);
  EXPECT_EQ(approx_time(), service->base_.dirty_since);
  // The hops form a ring, so the one before the first is the last. After the join that is the
  // end-to-end hop; with a single hop it would be cpath itself, which the next check rules out.
  crypt_path_t *service_e2e = service->cpath->prev;
  ASSERT_NE(service->cpath, service_e2e);
  EXPECT_EQ(CPATH_STATE_OPEN, service_e2e->state);
  EXPECT_EQ(1000, service_e2e->deliver_window);
  EXPECT_EQ(CIRCUIT_PURPOSE_REND_POINT_JOINED,
            rv.client.relay->base_.purpose);

  // RENDEZVOUS1 was padded to 168 bytes: all but the cookie reach the
  // client, and its handshake checks out.
  ASSERT_EQ(1u, rv.client_got.size());
  ASSERT_EQ(RELAY_COMMAND_RENDEZVOUS2, rv.client_got[0].command);
  // Of these 148 bytes client_keys reads 64, a 32-byte public key and a 32-byte MAC; the other 84
  // are padding.
  EXPECT_EQ(168u - 20u, rv.client_got[0].body.size());
  hs_ntor_rend_cell_keys_t keys;
  ASSERT_TRUE(client_keys(rv, &keys));

  // The client adds its end of the hop; a message crosses the splice
  // from end to end.
  rv.client.origin->base_.purpose = CIRCUIT_PURPOSE_C_REND_READY;
  // The purpose has to be set before this call, which refuses a wrong one. The last argument is
  // false for the client's side, so its keys mirror those of the service.
  ASSERT_EQ(0, hs_circuit_setup_e2e_rend_circ(rv.client.origin,
                                              keys.ntor_key_seed, 32, false));
  EXPECT_EQ(CIRCUIT_PURPOSE_C_REND_ACTIVE, rv.client.origin->base_.purpose);
  // Addressed to the last hop, so the message is encrypted for the service and the relay in the
  // middle only passes it on.
  send(rv.client, RELAY_COMMAND_DROP, {1, 2, 3},
       rv.client.origin->cpath->prev);
  const auto got = answers(rv.service);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(RELAY_COMMAND_DROP, got[0].command);
  // The service recognised the message at the new hop and not at the relay's, so both ends derived
  // matching keys.
  EXPECT_EQ(service_e2e, got[0].from);
  EXPECT_FALSE(closed(rv.client));
  EXPECT_FALSE(closed(rv.service));
}

TEST_F(HsCircuits, EndToEndSetupRefusesTheWrongPurpose) {
  const uint8_t seed[32] = {7};
  struct row {
    const char *name;
    uint8_t purpose;
    bool service_side;
    const char *log;
  };
  const row rows[] = {
      {"service side on a client circuit", CIRCUIT_PURPOSE_C_REND_READY, true,
       "HS e2e circuit setup with wrong purpose (10)"},
      {"client side on a service circuit",
       CIRCUIT_PURPOSE_S_CONNECT_REND_POINT, false,
       "Client e2e circuit setup with wrong purpose (18)"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    origin_circuit_t *circ = new_origin(r.purpose);
    EXPECT_EQ(-1, hs_circuit_setup_e2e_rend_circ(circ, seed, 32,
                                                 r.service_side));
    EXPECT_TRUE(logs_.has(r.log));
    // A refusal must change nothing: the purpose stays and no hop is added.
    EXPECT_EQ(r.purpose, circ->base_.purpose);
    EXPECT_EQ(nullptr, circ->cpath);
  }
  // A seed of another length makes no keys.
  origin_circuit_t *circ = new_origin(CIRCUIT_PURPOSE_S_CONNECT_REND_POINT);
  // The purpose is right this time, so the call gets past that check and fails on the length, 31
  // bytes where the rows above pass 32.
  EXPECT_EQ(-1, hs_circuit_setup_e2e_rend_circ(circ, seed, 31, true));
  EXPECT_TRUE(logs_.has("Couldn't get v3 service-side cpath!"));
}

}  // namespace
