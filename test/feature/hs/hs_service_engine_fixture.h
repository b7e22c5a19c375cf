// Test and benchmark helper: a hosted service in the global map, built by
// hand (keys, clients, introduction points with or without an established
// circuit), on the circuit map and channel-less circuits, the clock set by
// the caller. Everything is freed by engine_teardown().
#pragma once

#include <vector>

#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/circuit/link_specifier.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_service.h"
#include "feature/hs/hs_service_internal.h"
#include "feature/hs/hs_service_map.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

// A client of a service: the secret half opens the descriptor.
struct engine_client {
  curve25519_keypair_t kp;
};

// Builds services into the global map; the including fixture calls
// engine_setup() first and engine_teardown() last.
struct hs_service_engine {
  std::vector<engine_client> clients;

  static void engine_setup() {
    hs_circuitmap_init();
    hs_service_init();
  }
  static void engine_teardown() {
    hs_service_free_all();
    circuit_free_all();
    hs_circuitmap_free_all();
  }

  // A keyed service with N_CLIENTS authorized clients (their secret keys
  // go to `clients`), registered in the global map.
  hs_service_t *new_service(const or_options_t *options, int n_clients = 0,
                            unsigned num_intro_points = 3) {
    hs_service_t *s = hs_service_new(options);
    ed25519_keypair_t kp;
    vek_assert(ed25519_keypair_generate(&kp, 0) == 0);
    s->keys.identity_pk = kp.pubkey;
    s->keys.identity_sk = kp.seckey;
    hs_build_address(&kp.pubkey, HS_VERSION_THREE, s->onion_address);
    s->config.num_intro_points = num_intro_points;
    s->config.clients = smartlist_new();
    for (int i = 0; i < n_clients; ++i)
      add_client(s);
    vek_assert(register_service(hs_service_global_map(), s) == 0);
    return s;
  }
  void add_client(hs_service_t *s) {
    engine_client c;
    vek_assert(curve25519_keypair_generate(&c.kp, 0) == 0);
    auto *client = vek_new_zero<hs_service_authorized_client_t>();
    client->client_pk = c.kp.pubkey;
    smartlist_add(s->config.clients, client);
    clients.push_back(c);
  }

  // A point on a relay with identity byte ID_BYTE added to DESC; with
  // ESTABLISHED, an introduction circuit of purpose 17 holds its key.
  static hs_service_intro_point_t *add_point(hs_service_descriptor_t *desc,
                                             bool established,
                                             bool legacy = false,
                                             uint8_t id_byte = 0x11) {
    auto *ip = vek_new_zero<hs_service_intro_point_t>();
    vek_assert(ed25519_keypair_generate(&ip->auth_key_kp, 0) == 0);
    vek_assert(curve25519_keypair_generate(&ip->enc_key_kp, 0) == 0);
    curve25519_keypair_t onion;
    vek_assert(curve25519_keypair_generate(&onion, 0) == 0);
    ip->onion_key = onion.pubkey;
    ip->base.link_specifiers = smartlist_new();
    vek_addr_port_t ap;
    vek_addr_from_ipv4h(&ap.addr, 0x7f000001);
    ap.port = 9001;
    smartlist_add(ip->base.link_specifiers, link_specifier_new_ipv4(&ap));
    uint8_t id[20];
    memset(id, id_byte, sizeof(id));
    smartlist_add(ip->base.link_specifiers, link_specifier_new_legacy_id(id));
    ip->replay_cache = replaycache_new(0, 0);
    ip->introduce2_max = 16384;
    ip->expires_at = approx_time() + 86400;
    ip->blinded_pk = desc->blinded_kp.pubkey;
    if (legacy) {
      ip->legacy_only = 1;
      ip->legacy_key = crypto_pk_new();
      vek_assert(crypto_pk_generate_key(ip->legacy_key) == 0);
    }
    digest256map_set(desc->intro_points.map, ip->auth_key_kp.pubkey.pubkey, ip);
    if (established)
      intro_circuit(ip, CIRCUIT_PURPOSE_S_INTRO_OPEN);
    return ip;
  }
  // An introduction circuit of PURPOSE for IP in the circuit map.
  static origin_circuit_t *intro_circuit(const hs_service_intro_point_t *ip,
                                         uint8_t purpose) {
    origin_circuit_t *circ = origin_circuit_new();
    circ->base_.purpose = purpose;
    hs_circuitmap_register_intro_circ_v3_service_side(circ,
                                                      &ip->auth_key_kp.pubkey);
    return circ;
  }
};
