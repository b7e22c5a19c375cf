// Test helper for the onion-service cells: a service with one
// introduction point (fresh keys, an empty replay cache) and a client that
// builds INTRODUCE1 cells for it. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/or/circuit/onion.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_service.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "quenlet/ed25519_cert.h"

// An IPv4 link specifier of ADDR and PORT.
inline link_specifier_t *ipv4_lspec(uint32_t addr, uint16_t port) {
  link_specifier_t *ls = link_specifier_new();
  link_specifier_set_ls_type(ls, 0);
  link_specifier_set_ls_len(ls, 6);
  link_specifier_set_un_ipv4_addr(ls, addr);
  link_specifier_set_un_ipv4_port(ls, port);
  return ls;
}

inline void free_lspecs(smartlist_t *&list) {
  if (!list) return;
  for (int i = 0; i < smartlist_len(list); ++i)
    link_specifier_free_(static_cast<link_specifier_t *>(smartlist_get(list, i)));
  smartlist_free(list);
}

struct hs_cell_fixture {
  hs_service_t service{};
  hs_service_intro_point_t ip{};
  hs_subcredential_t subcreds[2]{};
  curve25519_keypair_t rend_onion{};  // the rendezvous point's ntor key
  uint8_t cookie[HS_REND_COOKIE_LEN];
  origin_circuit_t circ{};

  hs_cell_fixture() {
    strcpy(service.onion_address, "testservice");
    EXPECT_EQ(0, ed25519_keypair_generate(&ip.auth_key_kp, 0));
    EXPECT_EQ(0, curve25519_keypair_generate(&ip.enc_key_kp, 0));
    EXPECT_EQ(0, curve25519_keypair_generate(&rend_onion, 0));
    ip.introduce2_max = 1000;
    ip.replay_cache = replaycache_new(0, 0);
    crypto_rand(reinterpret_cast<char *>(subcreds), sizeof(subcreds));
    crypto_rand(reinterpret_cast<char *>(cookie), sizeof(cookie));
  }
  ~hs_cell_fixture() { replaycache_free(ip.replay_cache); }
  hs_cell_fixture(const hs_cell_fixture &) = delete;
  hs_cell_fixture &operator=(const hs_cell_fixture &) = delete;

  struct options {
    int subcred = 0;      // which subcredential the client uses
    int n_lspecs = 1;     // IPv4 specifiers of the rendezvous point
    bool cc = false;
    const hs_pow_solution_t *pow = nullptr;
  };

  // An INTRODUCE1 body from a fresh client key.
  std::vector<uint8_t> introduce1(const options &o) {
    return introduce1(o, nullptr);
  }
  std::vector<uint8_t> introduce1(const options &o,
                                  curve25519_keypair_t *client_out) {
    curve25519_keypair_t client;
    EXPECT_EQ(0, curve25519_keypair_generate(&client, 0));
    if (client_out) *client_out = client;
    hs_cell_introduce1_data_t data{};
    data.auth_pk = &ip.auth_key_kp.pubkey;
    data.enc_pk = &ip.enc_key_kp.pubkey;
    data.subcredential = &subcreds[o.subcred];
    data.onion_pk = &rend_onion.pubkey;
    data.rendezvous_cookie = cookie;
    data.client_kp = &client;
    data.link_specifiers = smartlist_new();
    for (int i = 0; i < o.n_lspecs; ++i)
      smartlist_add(data.link_specifiers,
                    ipv4_lspec(0x7f000001u + uint32_t(i), uint16_t(9000 + i)));
    data.cc_enabled = o.cc;
    data.pow_solution = o.pow;
    std::vector<uint8_t> cell(RELAY_BODY_MAX_LEN);
    const ssize_t len = hs_cell_build_introduce1(&data, cell.data());
    hs_cell_introduce1_data_clear(&data);
    EXPECT_GT(len, 0);
    cell.resize(len > 0 ? size_t(len) : 0);
    return cell;
  }

  // Parses BODY as INTRODUCE2 with N_SUBCREDS of the subcredentials; the
  // link specifiers received are freed with OUT.
  struct parsed {
    int result = -1;
    hs_cell_introduce2_data_t data{};
    ~parsed() { free_lspecs(data.link_specifiers); }
  };
  void parse(const std::vector<uint8_t> &body, parsed &out,
             size_t n_subcreds = 2) {
    out.data.auth_pk = &ip.auth_key_kp.pubkey;
    out.data.enc_kp = &ip.enc_key_kp;
    out.data.n_subcredentials = n_subcreds;
    out.data.subcredentials = subcreds;
    out.data.payload = body.data();
    out.data.payload_len = body.size();
    out.data.replay_cache = ip.replay_cache;
    out.data.link_specifiers = smartlist_new();
    out.result = hs_cell_parse_introduce2(&out.data, &circ, &service, &ip);
  }
};
