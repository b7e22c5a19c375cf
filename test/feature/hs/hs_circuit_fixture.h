// Test fixture for the onion-service circuits: an ephemeral service (port
// 80 to a loopback listener) with a current descriptor and one
// introduction point, its circuits launched through a recording fake, and
// the in-process relay of hs_relay_fixture.h as introduction and
// rendezvous point for circuits that must carry cells. The clock is
// approx_time, moved by the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "core/crypto/hs_ntor.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/link_specifier.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_circuit_internal.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_relay_fixture.h"
#include "feature/hs/hs_service_map.h"
#include "feature/hs/replaycache.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/loopback_listener.h"

// One launch the service asked for.
struct hs_launch_t {
  uint8_t purpose;
  int flags;
  origin_circuit_t *circ;  // null when the fake refused
};

class HsCircuits : public HsRelay {
 protected:
  using bytes = std::vector<uint8_t>;

  void SetUp() override {
    HsRelay::SetUp();
    options_.get()->ExtendAllowPrivateAddresses = 1;
    update_approx_time(kStart);
    hs_service_init();
    service_ = add_service();
    service_->desc_current = new_descriptor();
    ip_ = add_intro_point(service_->desc_current);
    launches_ = {};
    queued_ = {};
    refuse_launches_ = false;
    hs_circ_set_launcher_for_testing(&HsCircuits::fake_launch);
  }
  void TearDown() override {
    hs_circ_set_launcher_for_testing(nullptr);
    HsRelay::TearDown();
    hs_service_free_all();
  }

  // The service's circuits: LEG's origin when given, else a new unbuilt
  // one. The fake records each launch and gives the circuit a build state
  // as a real launch would.
  static origin_circuit_t *fake_launch(uint8_t purpose, extend_info_t *ei,
                                       int flags) {
    if (refuse_launches_) {
      launches_.push_back({purpose, flags, nullptr});
      return nullptr;
    }
    origin_circuit_t *circ = nullptr;
    if (!queued_.empty()) {
      circ = queued_.front();
      queued_.pop_front();
    } else {
      circ = origin_circuit_new();
    }
    circ->base_.purpose = purpose;
    auto *state = static_cast<cpath_build_state_t *>(
        vek_calloc(1, sizeof(cpath_build_state_t)));
    state->chosen_exit = extend_info_dup(ei);
    state->need_uptime = (flags & LAUNCH_NEED_UPTIME) != 0;
    state->need_capacity = (flags & LAUNCH_NEED_CAPACITY) != 0;
    state->is_internal = (flags & LAUNCH_IS_INTERNAL) != 0;
    state->onehop_tunnel = (flags & LAUNCH_ONEHOP_TUNNEL) != 0;
    circ->build_state = state;
    launches_.push_back({purpose, flags, circ});
    return circ;
  }
  // The next launch gets LEG's origin, which carries cells to the relay.
  static void launch_on(const leg_t &leg) { queued_.push_back(leg.origin); }

  // An ephemeral service mapping port 80 to the listener.
  hs_service_t *add_service() {
    auto *sk = static_cast<ed25519_secret_key_t *>(
        vek_calloc(1, sizeof(ed25519_secret_key_t)));
    EXPECT_EQ(0, ed25519_secret_key_generate(sk, 0));
    smartlist_t *ports = smartlist_new();
    const std::string port =
        "80 127.0.0.1:" + std::to_string(target_.port());
    smartlist_add(ports, hs_parse_port_config(port.c_str(), " ", nullptr));
    char *address = nullptr;
    EXPECT_EQ(RSAE_OKAY, hs_service_add_ephemeral(sk, ports, 0, 0, 0, 250,
                                                  2500, nullptr, &address));
    ed25519_public_key_t pk;
    EXPECT_EQ(0, hs_parse_address(address, &pk, nullptr, nullptr));
    vek_free(address);
    return hs_service_find(&pk);
  }
  hs_service_descriptor_t *new_descriptor() {
    auto *desc = static_cast<hs_service_descriptor_t *>(
        vek_calloc(1, sizeof(hs_service_descriptor_t)));
    desc->intro_points.map = digest256map_new();
    desc->intro_points.failed_id = digestmap_new();
    desc->desc =
        static_cast<hs_descriptor_t *>(vek_calloc(1, sizeof(hs_descriptor_t)));
    crypto_rand(reinterpret_cast<char *>(desc->desc->subcredential.subcred),
                sizeof(desc->desc->subcredential.subcred));
    return desc;
  }
  static hs_service_intro_point_t *add_intro_point(
      hs_service_descriptor_t *desc) {
    auto *ip = static_cast<hs_service_intro_point_t *>(
        vek_calloc(1, sizeof(hs_service_intro_point_t)));
    EXPECT_EQ(0, ed25519_keypair_generate(&ip->auth_key_kp, 0));
    EXPECT_EQ(0, curve25519_keypair_generate(&ip->enc_key_kp, 0));
    ip->replay_cache = replaycache_new(0, 0);
    ip->introduce2_max = 1000;
    digest256map_set(desc->intro_points.map, ip->auth_key_kp.pubkey.pubkey, ip);
    return ip;
  }
  const hs_subcredential_t *subcredential() const {
    return &service_->desc_current->desc->subcredential;
  }

  // The extend information of a relay on 127.0.0.1.
  static extend_info_t *relay_ei() {
    curve25519_keypair_t onion;
    EXPECT_EQ(0, curve25519_keypair_generate(&onion, 0));
    vek_addr_t addr;
    vek_addr_from_ipv4h(&addr, 0x7f000001);
    const uint8_t id[DIGEST_LEN] = {1, 2, 3};
    return extend_info_new("relay", id, nullptr, &onion.pubkey, &addr, 9001,
                           nullptr);
  }

  // A leg to the relay launched as the service's circuit to IP (not yet
  // opened). Both ends of its hop know the circuit nonce ESTABLISH_INTRO
  // signs.
  leg_t launched_intro(hs_service_intro_point_t *ip) {
    leg_t leg = new_leg();
    memset(leg.origin->cpath->rend_circ_nonce, 0x3C, DIGEST_LEN);
    memset(leg.relay->rend_circ_nonce, 0x3C, DIGEST_LEN);
    launch_on(leg);
    extend_info_t *ei = relay_ei();
    ++ip->circuit_retries;
    EXPECT_EQ(0, hs_circ_launch_intro_point(service_, ip, ei, false));
    extend_info_free(ei);
    return leg;
  }
  // LEG opened and the relay's INTRO_ESTABLISHED answer handled: 0 or -1.
  int establish(const leg_t &leg) {
    hs_service_circuit_has_opened(leg.origin);
    run();
    const std::vector<answer_t> got = answers(leg);
    if (got.size() != 1 || got[0].command != RELAY_COMMAND_INTRO_ESTABLISHED)
      return -1;
    return hs_service_receive_intro_established(
        leg.origin, got[0].body.data(), got[0].body.size());
  }

  // A service introduction circuit to IP, established (purpose 17).
  origin_circuit_t *intro_circ(const hs_service_intro_point_t *ip) {
    origin_circuit_t *circ = new_origin(CIRCUIT_PURPOSE_S_INTRO_OPEN);
    circ->hs_ident = hs_ident_circuit_new(&service_->keys.identity_pk);
    circ->hs_ident->intro_auth_pk = ip->auth_key_kp.pubkey;
    return circ;
  }

  // What a client asks for in INTRODUCE1.
  struct intro_request_t {
    uint8_t cookie[HS_REND_COOKIE_LEN];
    curve25519_keypair_t client_kp;
    curve25519_keypair_t rend_onion;  // the rendezvous point's ntor key
    const hs_subcredential_t *subcredential;
    bool cc = false;
  };
  intro_request_t new_request() {
    intro_request_t r{};
    crypto_rand(reinterpret_cast<char *>(r.cookie), sizeof(r.cookie));
    EXPECT_EQ(0, curve25519_keypair_generate(&r.client_kp, 0));
    EXPECT_EQ(0, curve25519_keypair_generate(&r.rend_onion, 0));
    r.subcredential = subcredential();
    return r;
  }
  // The INTRODUCE2 body a client makes for R through IP: the rendezvous
  // point at 127.0.0.1:9002.
  static bytes introduce2(const hs_service_intro_point_t *ip,
                          const intro_request_t &r) {
    hs_cell_introduce1_data_t data{};
    data.auth_pk = &ip->auth_key_kp.pubkey;
    data.enc_pk = &ip->enc_key_kp.pubkey;
    data.subcredential = r.subcredential;
    data.onion_pk = &r.rend_onion.pubkey;
    data.rendezvous_cookie = r.cookie;
    data.client_kp = &r.client_kp;
    data.link_specifiers = smartlist_new();
    vek_addr_port_t ap{};
    vek_addr_from_ipv4h(&ap.addr, 0x7f000001);
    ap.port = 9002;
    smartlist_add(data.link_specifiers, link_specifier_new_ipv4(&ap));
    const uint8_t id[DIGEST_LEN] = {9, 8, 7};
    smartlist_add(data.link_specifiers, link_specifier_new_legacy_id(id));
    data.cc_enabled = r.cc;
    bytes cell(RELAY_BODY_MAX_LEN);
    const ssize_t len = hs_cell_build_introduce1(&data, cell.data());
    hs_cell_introduce1_data_clear(&data);
    EXPECT_GT(len, 0);
    cell.resize(len > 0 ? size_t(len) : 0);
    return cell;
  }

  // A client waiting at the relay, and the service's rendezvous circuit
  // (another leg to the relay) opened for its INTRODUCE2: RENDEZVOUS1 has
  // reached the relay, and RENDEZVOUS2 the client (its body in
  // RENDEZVOUS2).
  struct rendezvous_t {
    leg_t client, service;
    intro_request_t req;
    std::vector<answer_t> client_got;  // what reached the client
  };
  rendezvous_t rendezvous() {
    rendezvous_t rv{};
    rv.client = new_leg();
    origin_circuit_t *client = rv.client.origin;
    client->base_.purpose = CIRCUIT_PURPOSE_C_ESTABLISH_REND;
    client->hs_ident = hs_ident_circuit_new(&service_->keys.identity_pk);
    EXPECT_EQ(0, hs_circ_send_establish_rendezvous(client));
    run();
    answers(rv.client);
    rv.req = new_request();
    memcpy(rv.req.cookie, client->hs_ident->rendezvous_cookie, 20);
    rv.req.client_kp = client->hs_ident->rendezvous_client_kp;
    const bytes cell = introduce2(ip_, rv.req);
    rv.service = new_leg();
    launch_on(rv.service);
    EXPECT_EQ(0, hs_service_receive_introduce2(intro_circ(ip_), cell.data(),
                                               cell.size()));
    hs_service_circuit_has_opened(rv.service.origin);
    run();
    rv.client_got = answers(rv.client);
    return rv;
  }
  // The client's keys from the RENDEZVOUS2 body of RV, or false.
  bool client_keys(const rendezvous_t &rv, hs_ntor_rend_cell_keys_t *keys) {
    if (rv.client_got.size() != 1 || rv.client_got[0].body.size() < 64)
      return false;
    curve25519_public_key_t y;
    memcpy(y.public_key, rv.client_got[0].body.data(), 32);
    return hs_ntor_client_get_rendezvous1_keys(
               &ip_->auth_key_kp.pubkey, &rv.req.client_kp,
               &ip_->enc_key_kp.pubkey, &y, keys) == 0 &&
           hs_ntor_client_rendezvous2_mac_is_good(
               keys, rv.client_got[0].body.data() + 32);
  }
  // RV with the client's end of the end-to-end hop added.
  rendezvous_t joined() {
    rendezvous_t rv = rendezvous();
    hs_ntor_rend_cell_keys_t keys;
    EXPECT_TRUE(client_keys(rv, &keys));
    rv.client.origin->base_.purpose = CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED;
    EXPECT_EQ(0, hs_circuit_setup_e2e_rend_circ(rv.client.origin,
                                                keys.ntor_key_seed, 32,
                                                false));
    return rv;
  }

  // The launches of PURPOSE so far.
  static std::vector<hs_launch_t> launched(uint8_t purpose) {
    std::vector<hs_launch_t> out;
    for (const hs_launch_t &l : launches_)
      if (l.purpose == purpose)
        out.push_back(l);
    return out;
  }

  static constexpr time_t kStart = 1700000000;

 public:
  static inline std::vector<hs_launch_t> launches_;
  static inline std::deque<origin_circuit_t *> queued_;
  static inline bool refuse_launches_ = false;
  loopback_listener target_;
  log_capture logs_;
  hs_service_t *service_ = nullptr;
  hs_service_intro_point_t *ip_ = nullptr;
};
