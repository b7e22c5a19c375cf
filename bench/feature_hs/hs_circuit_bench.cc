// A service's handling of INTRODUCE2 beside a raw primitive measured in the
// same run; counter "x_raw" is the time over the raw one's.
//  - hs_service_receive_introduce2 (decrypt and check the cell, the cookie
//    replay check, the rendezvous keys; the circuit launch stubbed to hand
//    back one ready circuit) beside one bare curve25519_handshake.
#include <benchmark/benchmark.h>

#include "seconds_per.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/link_specifier.h"
#include "core/or/circuit/onion.h"
#include "core/or/circuit/origin_circuit_st.h"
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
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/thread/threads.h"
#include "lib/wallclock/approx_time.h"
#include "support/process_options.h"

namespace {

// Times a service's handling of introduction cells and divides it by the time of a bare
// curve25519_handshake. The environment sets up one service with a hand-made descriptor and
// introduction point, then also plays the client, encoding cells against those same keys. Each
// cell enters through the introduction circuit, and a launch request from the handler reaches the
// installed stub, which returns one shared circuit instead of building a path. All cells are
// prepared before the clock starts, and kRounds ties their number to the iteration count so that
// none is sent twice.
constexpr int kRounds = 1000;

// The one circuit every launch hands back, its identifier replaced.
origin_circuit_t *bench_rend_circ = nullptr;

// Creates the shared circuit on the first call and reuses it afterwards. The extend info is copied
// only that first time, so chosen_exit keeps naming the first cell's rendezvous point even though
// later cells carry other onion keys. The purpose is set on each call, and the identifier from the
// previous cell is released so the next one can take its place.
origin_circuit_t *stub_launch(uint8_t purpose, extend_info_t *ei, int) {
  if (!bench_rend_circ) {
    bench_rend_circ = origin_circuit_new();
    bench_rend_circ->build_state = static_cast<cpath_build_state_t *>(
        vek_calloc(1, sizeof(cpath_build_state_t)));
    bench_rend_circ->build_state->chosen_exit = extend_info_dup(ei);
  }
  bench_rend_circ->base_.purpose = purpose;
  hs_ident_circuit_free(bench_rend_circ->hs_ident);
  return bench_rend_circ;
}

// A service with one introduction point, and the means to write it
// INTRODUCE2 cells, each with its own client key and cookie.
struct service_env_t {
  hs_service_t *service = nullptr;
  hs_service_intro_point_t *ip = nullptr;
  origin_circuit_t *intro = nullptr;

  service_env_t() {
    init_logging(1);
    install_process_options();
    crypto_early_init();
    set_main_thread();
    update_approx_time(1700000000);
    hs_circuitmap_init();
    hs_service_init();
    auto *sk = static_cast<ed25519_secret_key_t *>(
        vek_calloc(1, sizeof(ed25519_secret_key_t)));
    ed25519_secret_key_generate(sk, 0);
    smartlist_t *ports = smartlist_new();
    smartlist_add(ports, hs_parse_port_config("80", " ", nullptr));
    char *address = nullptr;
    hs_service_add_ephemeral(sk, ports, 0, 0, 0, 250, 2500, nullptr, &address);
    ed25519_public_key_t pk;
    // The service is registered under its public key, but the add call hands back only the address
    // text, so the key is parsed out of that text before the lookup.
    hs_parse_address(address, &pk, nullptr, nullptr);
    vek_free(address);
    service = hs_service_find(&pk);
    // The descriptor is filled in by hand with just an introduction point map and a subcredential,
    // so nothing has to be built, signed or uploaded first.
    auto *desc = static_cast<hs_service_descriptor_t *>(
        vek_calloc(1, sizeof(hs_service_descriptor_t)));
    desc->intro_points.map = digest256map_new();
    desc->desc =
        static_cast<hs_descriptor_t *>(vek_calloc(1, sizeof(hs_descriptor_t)));
    // A random subcredential is enough because introduce2() reads this same field when it
    // encrypts, so client and service agree on it.
    crypto_rand(reinterpret_cast<char *>(desc->desc->subcredential.subcred),
                32);
    service->desc_current = desc;
    ip = static_cast<hs_service_intro_point_t *>(
        vek_calloc(1, sizeof(hs_service_intro_point_t)));
    ed25519_keypair_generate(&ip->auth_key_kp, 0);
    curve25519_keypair_generate(&ip->enc_key_kp, 0);
    // The highest possible limit keeps the introduction point from running out of allowed
    // introductions during the run.
    ip->introduce2_max = UINT64_MAX;
    ip->replay_cache = replaycache_new(0, 0);
    // The map key is the authentication key, the same value stored below in the circuit's
    // intro_auth_pk; the two must match for the circuit to lead to this point.
    digest256map_set(desc->intro_points.map, ip->auth_key_kp.pubkey.pubkey, ip);
    intro = origin_circuit_new();
    intro->base_.purpose = CIRCUIT_PURPOSE_S_INTRO_OPEN;
    intro->hs_ident = hs_ident_circuit_new(&pk);
    intro->hs_ident->intro_auth_pk = ip->auth_key_kp.pubkey;
    hs_circ_set_launcher_for_testing(stub_launch);
  }

  // A client's INTRODUCE2 naming a rendezvous point at 8.8.8.8:443.
  std::vector<uint8_t> introduce2() const {
    curve25519_keypair_t client, rend_onion;
    curve25519_keypair_generate(&client, 0);
    curve25519_keypair_generate(&rend_onion, 0);
    uint8_t cookie[HS_REND_COOKIE_LEN];
    crypto_rand(reinterpret_cast<char *>(cookie), sizeof(cookie));
    hs_cell_introduce1_data_t data{};
    data.auth_pk = &ip->auth_key_kp.pubkey;
    data.enc_pk = &ip->enc_key_kp.pubkey;
    data.subcredential = &service->desc_current->desc->subcredential;
    data.onion_pk = &rend_onion.pubkey;
    data.rendezvous_cookie = cookie;
    data.client_kp = &client;
    data.link_specifiers = smartlist_new();
    vek_addr_port_t ap{};
    vek_addr_from_ipv4h(&ap.addr, 0x08080808);
    ap.port = 443;
    smartlist_add(data.link_specifiers, link_specifier_new_ipv4(&ap));
    const uint8_t id[20] = {1};
    smartlist_add(data.link_specifiers, link_specifier_new_legacy_id(id));
    // The buffer starts at the largest relay body, then shrinks to the length the builder returns,
    // so cell.size() is the exact length passed to the handler.
    std::vector<uint8_t> cell(RELAY_BODY_MAX_LEN);
    cell.resize(size_t(hs_cell_build_introduce1(&data, cell.data())));
    hs_cell_introduce1_data_clear(&data);
    return cell;
  }

  // KROUNDS cells the service has not seen: a repetition that replayed
  // the previous one's would time the replay rejection instead.
  std::vector<std::vector<uint8_t>> fresh_cells() const {
    std::vector<std::vector<uint8_t>> cells;
    for (int i = 0; i < kRounds; ++i)
      cells.push_back(introduce2());
    return cells;
  }
};

void BM_ServiceIntroduce2(benchmark::State &state) {
  // Static, so the global setup runs once even if the benchmark function is entered again; the
  // cells are made anew on each entry because the replay cache remembers earlier ones.
  static service_env_t env;
  const std::vector<std::vector<uint8_t>> cells = env.fresh_cells();
  curve25519_keypair_t a, b;
  curve25519_keypair_generate(&a, 0);
  curve25519_keypair_generate(&b, 0);
  const double raw = seconds_per(kRounds, [&](int) {
    uint8_t out[32];
    curve25519_handshake(out, &a.seckey, &b.pubkey);
    benchmark::DoNotOptimize(out);
  });
  int round = 0;
  int accepted = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::vector<uint8_t> &cell = cells[size_t(round++ % kRounds)];
    accepted += hs_service_receive_introduce2(env.intro, cell.data(),
                                              cell.size()) == 0;
  }
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  // Seconds per cell over seconds per handshake: 1000 cells in 0.5 s against a 0.0001 s handshake
  // give 0.0005 / 0.0001 = 5.
  state.counters["x_raw"] = spent.count() / double(state.iterations()) / raw;
  state.counters["accepted"] = accepted;
  // Refused cells may leave the handler early and make the time look too good, so a single refusal
  // fails the run.
  if (accepted != state.iterations())
    state.SkipWithError("a fresh INTRODUCE2 cell was refused");
}
// The count is fixed at kRounds because a further iteration would wrap round to the first cell and
// meet the replay check.
BENCHMARK(BM_ServiceIntroduce2)->Iterations(kRounds);

}  // namespace

BENCHMARK_MAIN();
