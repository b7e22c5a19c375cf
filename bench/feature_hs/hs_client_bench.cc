// A client's own work in one onion-service connection beside a raw
// primitive measured in the same run; counter "x_raw" is the time over the
// raw one's.
//  - building INTRODUCE1 (the introduction keys, the encrypted section and
//    its MAC) and handling the service's RENDEZVOUS2 (the rendezvous keys,
//    the MAC check and the end-to-end hop added to the circuit) beside one
//    bare curve25519_handshake;
//  - the bare curve25519_handshake itself, side by side.
#include <benchmark/benchmark.h>

#include "hs_bench_keys.h"
#include "seconds_per.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/crypto/hs_ntor.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/link_specifier.h"
#include "core/or/circuit/onion.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_ident.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/process_options.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The keys of one introduction and rendezvous, and the RENDEZVOUS2 body
// the service answers with.
struct client_keys_t : hs_bench_keys_t {
  hs_subcredential_t subcred;
  uint8_t cookie[HS_REND_COOKIE_LEN];
  uint8_t rendezvous2[HS_CELL_RENDEZVOUS_HANDSHAKE_INFO_LEN];
  client_keys_t() {
    crypto_rand(reinterpret_cast<char *>(&subcred), sizeof(subcred));
    crypto_rand(reinterpret_cast<char *>(cookie), sizeof(cookie));
    hs_ntor_rend_cell_keys_t keys{};
    hs_ntor_service_get_rendezvous1_keys(&auth.pubkey, &intro, &service,
                                         &client.pubkey, &keys);
    memcpy(rendezvous2, service.pubkey.public_key, CURVE25519_PUBKEY_LEN);
    memcpy(rendezvous2 + CURVE25519_PUBKEY_LEN, keys.rend_cell_auth_mac,
           DIGEST256_LEN);
  }
};

double bare_handshake(const client_keys_t &k) {
  return seconds_per(2000, [&](int) {
    uint8_t out[32];
    curve25519_handshake(out, &k.client.seckey, &k.service.pubkey);
    benchmark::DoNotOptimize(out);
  });
}

ssize_t build_introduce1(const client_keys_t &k, uint8_t *cell) {
  hs_cell_introduce1_data_t data{};
  data.auth_pk = &k.auth.pubkey;
  data.enc_pk = &k.intro.pubkey;
  data.subcredential = &k.subcred;
  data.onion_pk = &k.rend_onion.pubkey;
  data.rendezvous_cookie = k.cookie;
  data.client_kp = &k.client;
  data.link_specifiers = smartlist_new();
  uint8_t id[DIGEST_LEN] = {1};
  smartlist_add(data.link_specifiers, link_specifier_new_legacy_id(id));
  const ssize_t len = hs_cell_build_introduce1(&data, cell);
  hs_cell_introduce1_data_clear(&data);
  return len;
}

// A rendezvous circuit waiting for RENDEZVOUS2 (the service acked).
origin_circuit_t *waiting_rend_circ(const client_keys_t &k) {
  origin_circuit_t *circ = origin_circuit_new();
  circ->base_.purpose = CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED;
  ed25519_public_key_t service_id{};
  service_id.pubkey[0] = 1;
  circ->hs_ident = hs_ident_circuit_new(&service_id);
  circ->hs_ident->intro_auth_pk = k.auth.pubkey;
  circ->hs_ident->intro_enc_pk = k.intro.pubkey;
  circ->hs_ident->rendezvous_client_kp = k.client;
  return circ;
}

void BM_ClientIntroduceAndRendezvous(benchmark::State &state) {
  const client_keys_t k;
  const double raw = bare_handshake(k);
  uint8_t cell[RELAY_BODY_MAX_LEN];
  std::chrono::duration<double> spent{0};
  for (auto _ : state) {
    state.PauseTiming();
    origin_circuit_t *circ = waiting_rend_circ(k);
    state.ResumeTiming();
    const auto start = clock_type::now();
    const ssize_t len = build_introduce1(k, cell);
    const int r =
        hs_client_receive_rendezvous2(circ, k.rendezvous2, sizeof(k.rendezvous2));
    spent += clock_type::now() - start;
    state.PauseTiming();
    if (len <= 0 || r != 0 ||
        circ->base_.purpose != CIRCUIT_PURPOSE_C_REND_ACTIVE) {
      state.SkipWithError("the introduction or the rendezvous failed");
      circuit_free_all();
      break;
    }
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
    circuit_close_all_marked();
    state.ResumeTiming();
  }
  state.counters["x_raw"] =
      spent.count() / double(std::max<int64_t>(state.iterations(), 1)) / raw;
}
BENCHMARK(BM_ClientIntroduceAndRendezvous);

void BM_RawX25519(benchmark::State &state) {
  const client_keys_t k;
  uint8_t out[32];
  for (auto _ : state) {
    curve25519_handshake(out, &k.client.seckey, &k.service.pubkey);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RawX25519);

}  // namespace
