// The onion-service handshake and cells, each beside a raw primitive
// measured in the same run; counter "x_raw" is the time over the raw one's.
//  - each hs-ntor derivation beside its bare X25519 operations (one for
//    the introduction keys, two for the rendezvous values);
//  - hs_cell_parse_introduce2 with 1 and 8 subcredentials beside one bare
//    curve25519_handshake;
//  - replaycache_add_and_test of a 400-byte section beside a bare SHA-256
//    of it;
//  - INTRODUCE1 at an introduction point (parse, map lookup, bucket, relay
//    as INTRODUCE2, INTRODUCE_ACK) beside a bare relay send of the same 498
//    bytes on the service circuit.
#include <benchmark/benchmark.h>

#include "hs_bench_keys.h"
#include "seconds_per.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "app/config/config.h"
#include "core/crypto/hs_ntor.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/circuit/onion.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_msg_st.h"
#include "core/or/undrained_link.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_dos.h"
#include "feature/hs/hs_intropoint.h"
#include "feature/hs/hs_service.h"
#include "lib/thread/threads.h"
#include "lib/time/compat_time.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "quenlet/ed25519_cert.h"
#include "support/process_options.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Times the benchmark loop of STATE running FN and reports it over RAW.
template <typename Fn>
void measure(benchmark::State &state, double raw, Fn fn) {
  // RAW is in seconds per operation and must be measured before this call. Everything FN does is
  // counted, including any setup and cleanup inside it.
  const auto start = clock_type::now();
  for (auto _ : state) fn();
  const std::chrono::duration<double> spent = clock_type::now() - start;
  state.counters["x_raw"] = spent.count() / double(state.iterations()) / raw;
}

// Keys of one introduction.
struct keys_t : hs_bench_keys_t {
  // Eight random subcredentials, the largest number BM_ParseIntroduce2 asks for. The cells are
  // made with the first.
  hs_subcredential_t subcreds[8];
  keys_t() {
    crypto_rand(reinterpret_cast<char *>(subcreds), sizeof(subcreds));
  }
};

// The time of N handshakes together, not of one: N = 2 gives the baseline for derivations that
// need two shared secrets.
double bare_handshakes(const keys_t &k, int n) {
  return seconds_per(2000, [&](int) {
    uint8_t out[32];
    for (int i = 0; i < n; ++i) {
      curve25519_handshake(out, &k.client.seckey, &k.intro.pubkey);
      benchmark::DoNotOptimize(out);
    }
  });
}

void BM_HsNtorClientIntroduce1Keys(benchmark::State &state) {
  keys_t k;
  const double raw = bare_handshakes(k, 1);
  // The client side: its own key pair with the introduction point's public encryption key, and the
  // first subcredential.
  measure(state, raw, [&] {
    hs_ntor_intro_cell_keys_t out;
    hs_ntor_client_get_introduce1_keys(&k.auth.pubkey, &k.intro.pubkey,
                                       &k.client, &k.subcreds[0], &out);
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_HsNtorClientIntroduce1Keys)->Iterations(2000);

void BM_HsNtorServiceIntroduce1Keys(benchmark::State &state) {
  keys_t k;
  const double raw = bare_handshakes(k, 1);
  // The same derivation from the other side: the service holds the introduction key pair and sees
  // only the client's public key.
  measure(state, raw, [&] {
    hs_ntor_intro_cell_keys_t out;
    hs_ntor_service_get_introduce1_keys(&k.auth.pubkey, &k.intro,
                                        &k.client.pubkey, &k.subcreds[0],
                                        &out);
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_HsNtorServiceIntroduce1Keys)->Iterations(2000);

void BM_HsNtorServiceRendezvous1Keys(benchmark::State &state) {
  keys_t k;
  // Two handshakes as baseline, because the service combines the client's public key with two key
  // pairs of its own, the introduction one and the one for this rendezvous.
  const double raw = bare_handshakes(k, 2);
  measure(state, raw, [&] {
    hs_ntor_rend_cell_keys_t out;
    hs_ntor_service_get_rendezvous1_keys(&k.auth.pubkey, &k.intro, &k.service,
                                         &k.client.pubkey, &out);
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_HsNtorServiceRendezvous1Keys)->Iterations(2000);

void BM_HsNtorClientRendezvous1Keys(benchmark::State &state) {
  keys_t k;
  const double raw = bare_handshakes(k, 2);
  // The mirror of the service side: one client key pair against two public keys, so again two
  // handshakes.
  measure(state, raw, [&] {
    hs_ntor_rend_cell_keys_t out;
    hs_ntor_client_get_rendezvous1_keys(&k.auth.pubkey, &k.client,
                                        &k.intro.pubkey, &k.service.pubkey,
                                        &out);
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_HsNtorClientRendezvous1Keys)->Iterations(2000);

// An INTRODUCE1 body made with subcredential 0.
std::vector<uint8_t> introduce1_for(const keys_t &k) {
  // The first byte is 1 and the rest are zero; a fixed cookie is enough, since no rendezvous
  // follows.
  uint8_t cookie[HS_REND_COOKIE_LEN] = {1};
  hs_cell_introduce1_data_t data{};
  data.auth_pk = &k.auth.pubkey;
  data.enc_pk = &k.intro.pubkey;
  data.subcredential = &k.subcreds[0];
  data.onion_pk = &k.rend_onion.pubkey;
  data.rendezvous_cookie = cookie;
  data.client_kp = &k.client;
  data.link_specifiers = smartlist_new();
  link_specifier_t *ls = link_specifier_new();
  // Type 0 is an IPv4 address with port, and its length of 6 is four address bytes plus two port
  // bytes. The address is 127.0.0.1.
  link_specifier_set_ls_type(ls, 0);
  link_specifier_set_ls_len(ls, 6);
  link_specifier_set_un_ipv4_addr(ls, 0x7f000001);
  link_specifier_set_un_ipv4_port(ls, 9001);
  smartlist_add(data.link_specifiers, ls);
  // The builder writes into a buffer of the largest relay body, which is then cut to the length it
  // returns.
  std::vector<uint8_t> cell(RELAY_BODY_MAX_LEN);
  cell.resize(size_t(hs_cell_build_introduce1(&data, cell.data())));
  hs_cell_introduce1_data_clear(&data);
  return cell;
}

// Parses one prepared cell again and again. The cell was made with subcredential 0, which is first
// in the array for both N = 1 and N = 8, so the two runs differ in how many candidates are offered
// and not in which one matches.
void BM_ParseIntroduce2(benchmark::State &state) {
  keys_t k;
  const size_t n = size_t(state.range(0));
  const std::vector<uint8_t> cell = introduce1_for(k);
  const double raw = bare_handshakes(k, 1);
  hs_service_t service{};
  hs_service_intro_point_t ip{};
  ip.auth_key_kp = k.auth;
  ip.enc_key_kp = k.intro;
  // The highest possible limit, because the same introduction point takes every iteration's cell.
  ip.introduce2_max = UINT64_MAX;
  origin_circuit_t circ{};
  measure(state, raw, [&] {
    // A fresh cache each time: the same cell again would be a replay.
    ip.replay_cache = replaycache_new(0, 0);
    hs_cell_introduce2_data_t data{};
    data.auth_pk = &k.auth.pubkey;
    data.enc_kp = &k.intro;
    data.n_subcredentials = n;
    data.subcredentials = k.subcreds;
    data.payload = cell.data();
    data.payload_len = cell.size();
    // The parser's data and the introduction point share one cache, so it is freed once, through
    // ip.
    data.replay_cache = ip.replay_cache;
    data.link_specifiers = smartlist_new();
    benchmark::DoNotOptimize(
        hs_cell_parse_introduce2(&data, &circ, &service, &ip));
    // The specifiers that parsing put in the list are freed one by one before the list. A new list
    // each time keeps results of earlier iterations out.
    for (int i = 0; i < smartlist_len(data.link_specifiers); ++i)
      link_specifier_free_(static_cast<link_specifier_t *>(
          smartlist_get(data.link_specifiers, i)));
    smartlist_free(data.link_specifiers);
    replaycache_free(ip.replay_cache);
  });
}
BENCHMARK(BM_ParseIntroduce2)->Arg(1)->Arg(8)->Iterations(1000);

void BM_ReplaycacheAddAndTest(benchmark::State &state) {
  keys_t k;
  std::vector<uint8_t> section(400);
  crypto_rand(reinterpret_cast<char *>(section.data()), section.size());
  // The baseline hashes the same 400 bytes. Changing the first byte gives the digest a varying
  // input; repeats after 256 rounds do not matter, as nothing is remembered here.
  const double raw = seconds_per(100000, [&](int i) {
    section[0] = uint8_t(i);
    char out[DIGEST256_LEN];
    crypto_digest256(out, reinterpret_cast<const char *>(section.data()),
                     section.size(), DIGEST_SHA256);
    benchmark::DoNotOptimize(out);
  });
  replaycache_t *cache = replaycache_new(300, 300);
  uint32_t i = 0;
  measure(state, raw, [&] {
    // Here repeats would matter, since a section seen before counts as a replay. Writing the
    // counter over the first four bytes makes all 100000 sections different, so each call takes
    // the path of a new entry.
    memcpy(section.data(), &i, sizeof(i));
    ++i;
    benchmark::DoNotOptimize(
        replaycache_add_and_test(cache, section.data(), section.size()));
  });
  replaycache_free(cache);
}
// The cache gains an entry with each iteration, so the fixed count also fixes how large it grows.
BENCHMARK(BM_ReplaycacheAddAndTest)->Iterations(100000);

// A relay with one introduction point (the service circuit) and one client
// circuit, both ending here on a link whose output is never drained.
struct intro_relay_t {
  channel_t *chan;
  or_circuit_t *service, *client;

  // The order matters: the clock, scheduler and main thread come before any channel or circuit,
  // the circuit map before the service circuit is registered in it, and hs_dos_init() before that
  // circuit gets its defences.
  explicit intro_relay_t(const keys_t &k) {
    monotime_init();
    undrained_link_start_scheduler(get_options_mutable());
    set_main_thread();
    hs_circuitmap_init();
    hs_dos_init();
    chan = undrained_link_new(1);
    service = keyed(1, CIRCUIT_PURPOSE_INTRO_POINT);
    hs_circuitmap_register_intro_circ_v3_relay_side(service, &k.auth.pubkey);
    hs_dos_setup_default_intro2_defenses(service);
    client = keyed(2, CIRCUIT_PURPOSE_OR_RELAY);
  }
  // Makes an open circuit on the shared channel. Both circuits use the same channel, so their ids
  // must differ.
  or_circuit_t *keyed(uint32_t id, uint8_t purpose) {
    or_circuit_t *circ = or_circuit_new(id, chan);
    circ->base_.purpose = purpose;
    // Only the first byte is set, to the id, so the two circuits get different key material.
    uint8_t keys[72] = {uint8_t(id)};
    relay_crypto_init(RELAY_CRYPTO_ALG_VEK1, &circ->crypto, keys, sizeof(keys));
    circuit_set_state(&circ->base_, CIRCUIT_STATE_OPEN);
    return circ;
  }
  // Drops what the circuits queued, so that queues stay small.
  void drain() {
    cell_queue_clear(&service->p_chan_cells);
    cell_queue_clear(&client->p_chan_cells);
  }
};

void BM_Introduce1AtIntroPoint(benchmark::State &state) {
  keys_t k;
  // Static, so that the process-wide setup in the constructor runs once. The service circuit is
  // registered under k's authentication key, and the cell below is built from the same k, so the
  // lookup by that key finds the circuit.
  static intro_relay_t relay(k);
  std::vector<uint8_t> cell = introduce1_for(k);
  const std::vector<uint8_t> bare(RELAY_BODY_MAX_LEN, 7);
  const double raw = seconds_per(2000, [&](int) {
    // Sends a body of the same size straight down the service circuit, without the parsing, lookup
    // and acknowledgement. drain() runs here as well as in the measured part, so its cost is on
    // both sides.
    relay_send_command_from_edge(0, &relay.service->base_,
                                 RELAY_COMMAND_INTRODUCE2,
                                 reinterpret_cast<const char *>(bare.data()),
                                 bare.size(), nullptr);
    relay.drain();
  });
  measure(state, raw, [&] {
    relay.client->already_received_introduce1 = 0;  // a new client each time
    benchmark::DoNotOptimize(
        hs_intro_received_introduce1(relay.client, cell.data(), cell.size()));
    // Drops the relayed cell from the service's queue and the acknowledgement from the client's.
    // Nothing else empties them, because the link is never drained.
    relay.drain();
  });
}
BENCHMARK(BM_Introduce1AtIntroPoint)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
