// Fuzzes what a service does with the cells arriving on its introduction
// circuits. The first input byte picks (its value modulo 3):
//   0 the rest as an INTRODUCE2 body on an established introduction
//     circuit;
//   1 the rest as the rendezvous point's link specifiers inside an
//     INTRODUCE2 that a client built properly for the service (so that
//     the rendezvous launch sees them); bit 2 of the first byte asks for
//     congestion control, bit 3 makes the launch fail;
//   2 the rest as an INTRO_ESTABLISHED body on a pending introduction
//     circuit.
// Circuits are launched through a fake that makes them without building
// anything. Every circuit is freed afterwards.
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/config/or_options_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/onion.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_circuit_internal.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_service.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/thread/threads.h"
#include "lib/time/compat_time.h"
#include "lib/wallclock/approx_time.h"
#include "quenlet/ed25519_cert.h"
#include "support/process_options.h"

namespace {

struct service_fixture_t {
  hs_service_t *service;
  hs_service_intro_point_t *ip;
  curve25519_keypair_t client;
  curve25519_keypair_t rend_onion;
  bool refuse_launch;
};
service_fixture_t *sfx;

void seeded_bytes(uint8_t *out, size_t len, uint8_t seed) {
  for (size_t i = 0; i < len; ++i) out[i] = uint8_t(seed * 53 + i * 7 + 3);
}

origin_circuit_t *fake_launch(uint8_t purpose, extend_info_t *ei, int) {
  if (sfx->refuse_launch)
    return nullptr;
  origin_circuit_t *circ = origin_circuit_new();
  circ->base_.purpose = purpose;
  auto *state = static_cast<cpath_build_state_t *>(
      vek_calloc(1, sizeof(cpath_build_state_t)));
  state->chosen_exit = extend_info_dup(ei);
  circ->build_state = state;
  return circ;
}

void fixture_init() {
  sfx = new service_fixture_t{};
  auto *sk = static_cast<ed25519_secret_key_t *>(
      vek_calloc(1, sizeof(ed25519_secret_key_t)));
  uint8_t seed[32];
  seeded_bytes(seed, sizeof(seed), 1);
  ed25519_secret_key_from_seed(sk, seed);
  smartlist_t *ports = smartlist_new();
  smartlist_add(ports, hs_parse_port_config("80 127.0.0.1:8080", " ", nullptr));
  char *address = nullptr;
  fuzz_require(hs_service_add_ephemeral(sk, ports, 0, 0, 0, 250, 2500,
                                        nullptr, &address) == RSAE_OKAY,
               "the service is added");
  ed25519_public_key_t pk;
  fuzz_require(hs_parse_address(address, &pk, nullptr, nullptr) == 0,
               "its address parses");
  vek_free(address);
  sfx->service = hs_service_find(&pk);

  auto *desc = static_cast<hs_service_descriptor_t *>(
      vek_calloc(1, sizeof(hs_service_descriptor_t)));
  desc->intro_points.map = digest256map_new();
  desc->desc =
      static_cast<hs_descriptor_t *>(vek_calloc(1, sizeof(hs_descriptor_t)));
  seeded_bytes(desc->desc->subcredential.subcred, 32, 2);
  sfx->service->desc_current = desc;

  auto *ip = static_cast<hs_service_intro_point_t *>(
      vek_calloc(1, sizeof(hs_service_intro_point_t)));
  seeded_bytes(seed, sizeof(seed), 3);
  ed25519_secret_key_from_seed(&ip->auth_key_kp.seckey, seed);
  ed25519_public_key_generate(&ip->auth_key_kp.pubkey, &ip->auth_key_kp.seckey);
  seeded_bytes(ip->enc_key_kp.seckey.secret_key, 32, 4);
  curve25519_public_key_generate(&ip->enc_key_kp.pubkey,
                                 &ip->enc_key_kp.seckey);
  ip->introduce2_max = UINT64_MAX;
  ip->replay_cache = replaycache_new(0, 0);
  digest256map_set(desc->intro_points.map, ip->auth_key_kp.pubkey.pubkey, ip);
  sfx->ip = ip;

  seeded_bytes(sfx->client.seckey.secret_key, 32, 5);
  curve25519_public_key_generate(&sfx->client.pubkey, &sfx->client.seckey);
  seeded_bytes(sfx->rend_onion.seckey.secret_key, 32, 6);
  curve25519_public_key_generate(&sfx->rend_onion.pubkey,
                                 &sfx->rend_onion.seckey);
  hs_circ_set_launcher_for_testing(fake_launch);
}

// A service circuit of PURPOSE to the fixture's introduction point.
origin_circuit_t *intro_circ(uint8_t purpose) {
  origin_circuit_t *circ = origin_circuit_new();
  circ->base_.purpose = purpose;
  circ->hs_ident = hs_ident_circuit_new(&sfx->service->keys.identity_pk);
  circ->hs_ident->intro_auth_pk = sfx->ip->auth_key_kp.pubkey;
  return circ;
}

// The link specifiers BODY holds, one after another, until one does not
// parse; no more than a client's cell has room for.
smartlist_t *lspecs_of(const uint8_t *body, size_t len) {
  constexpr size_t kRoom = 300;
  if (len > kRoom)
    len = kRoom;
  smartlist_t *list = smartlist_new();
  while (len > 0 && smartlist_len(list) < 16) {
    link_specifier_t *ls = nullptr;
    const ssize_t used = link_specifier_parse(&ls, body, len);
    if (used <= 0) {
      link_specifier_free(ls);
      break;
    }
    smartlist_add(list, ls);
    body += used;
    len -= size_t(used);
  }
  return list;
}

void introduce2_with_lspecs(const uint8_t *body, size_t len, bool cc) {
  hs_cell_introduce1_data_t data{};
  data.link_specifiers = lspecs_of(body, len);
  if (smartlist_len(data.link_specifiers) == 0) {
    smartlist_free(data.link_specifiers);
    return;
  }
  uint8_t cookie[HS_REND_COOKIE_LEN];
  seeded_bytes(cookie, sizeof(cookie), 7);
  data.auth_pk = &sfx->ip->auth_key_kp.pubkey;
  data.enc_pk = &sfx->ip->enc_key_kp.pubkey;
  data.subcredential = &sfx->service->desc_current->desc->subcredential;
  data.onion_pk = &sfx->rend_onion.pubkey;
  data.rendezvous_cookie = cookie;
  data.client_kp = &sfx->client;
  data.cc_enabled = cc;
  std::vector<uint8_t> cell(RELAY_BODY_MAX_LEN);
  const ssize_t cell_len = hs_cell_build_introduce1(&data, cell.data());
  hs_cell_introduce1_data_clear(&data);
  if (cell_len <= 0)
    return;
  const uint64_t accepted = sfx->ip->introduce2_count;
  const int r = hs_service_receive_introduce2(
      intro_circ(CIRCUIT_PURPOSE_S_INTRO_OPEN), cell.data(), size_t(cell_len));
  fuzz_require(r == 0, "a client's own INTRODUCE2 is accepted");
  fuzz_require(sfx->ip->introduce2_count == accepted + 1, "and counted");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  monotime_init();
  or_options_t *options = install_process_options();
  // Link specifiers naming private addresses reach the launch too.
  options->ExtendAllowPrivateAddresses = 1;
  set_main_thread();
  // As the main loop keeps it: the replay caches count from it.
  update_approx_time(1700000000);
  crypto_early_init();
  curve25519_init();
  hs_circuitmap_init();
  hs_service_init();
  fixture_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  const size_t len = input.rest.size();
  if (len > RELAY_BODY_MAX_LEN)
    return 0;
  // A relay message's body is never null, even when empty.
  uint8_t copy[RELAY_BODY_MAX_LEN];
  if (len)
    memcpy(copy, input.rest.data(), len);
  const uint8_t *body = copy;
  // Every input starts with nothing seen: no cookie and no section is a
  // replay of an earlier input's.
  replaycache_free(sfx->ip->replay_cache);
  sfx->ip->replay_cache = replaycache_new(0, 0);
  hs_service_state_t &state = sfx->service->state;
  replaycache_free(state.rend_cookie_replay_cache);
  state.rend_cookie_replay_cache = replaycache_new(300, 300);
  sfx->refuse_launch = (input.selector & 8) != 0;
  switch (input.selector % 3) {
    case 0:
      hs_service_receive_introduce2(intro_circ(CIRCUIT_PURPOSE_S_INTRO_OPEN),
                                    body, len);
      break;
    case 1:
      introduce2_with_lspecs(body, len, (input.selector & 4) != 0);
      break;
    default: {
      origin_circuit_t *circ = intro_circ(CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
      const int r = hs_service_receive_intro_established(circ, body, len);
      fuzz_require(r == 0 ? circ->base_.purpose == CIRCUIT_PURPOSE_S_INTRO_OPEN
                          : circ->base_.marked_for_close != 0,
                   "established, or closed");
      break;
    }
  }
  circuit_free_all();
  return 0;
}
