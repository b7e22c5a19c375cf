// Onion-service arithmetic, each beside a raw primitive measured in the
// same run; counter "x_raw" is the time over the raw one's.
//  - node_set_hsdir_index over every node of a 7000-relay microdescriptor
//    consensus beside 21000 bare SHA3-256 of 88 bytes (three positions per
//    node);
//  - hs_get_responsible_hsdirs beside sorting 7000 32-byte keys;
//  - hs_build_blinded_pubkey beside a bare ed25519_public_blind;
//  - a relay-side introduction-circuit lookup among 10000 tokens beside a
//    bare digest256map_get among 10000 keys.
#include <benchmark/benchmark.h>

#include "seconds_per.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/or_circuit_st.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_common.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/nodelist.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/time/compat_time.h"
#include "lib/wallclock/approx_time.h"
#include "support/dirdocs/dirdocs_install.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/process_options.h"
#include "support/temp_dir.h"

namespace {

// Compares four onion-service operations with the bare primitives beneath them. Each benchmark
// first calls ring_ready(), which sets up the process and installs one consensus that they all
// share, then measures its primitive with seconds_per, and last times its own loop with a steady
// clock. The reported ratio is seconds per iteration over seconds per primitive call, so both
// sides have to cover the same amount of work. Inputs are prepared before the clock starts.
constexpr size_t kRelays = 7000;
constexpr size_t kTokens = 10000;

using clock_type = std::chrono::steady_clock;

// Options, crypto and a live consensus of kRelays onion-service
// directories with their microdescriptors, once; the consensus.
const networkstatus_t *ring_ready() {
  // The initializer of a function-local static runs on the first call only; later calls return the
  // same consensus, whichever benchmark comes first.
  static const networkstatus_t *ns = [] {
    init_logging(1);
    monotime_init();
    // Static so that the directory the options point to outlives this initializer.
    static const temp_dir cache;
    install_process_options(cache.path().c_str());
    crypto_early_init();
    static const std::vector<dirdocs_authority> auths =
        dirdocs_make_authorities(1, 1);
    // One timestamp feeds the cached clock, the relays and the consensus, so the documents are
    // current by the clock the code reads.
    const time_t now = time(nullptr);
    update_approx_time(now);
    std::vector<dirdocs_relay> relays = dirdocs_make_relays(kRelays, 1, now);
    for (dirdocs_relay &r : relays) {
      r.version = "Vek 0.4.8.0";
      r.flags.push_back("HSDir");
      // Appending puts HSDir at the end of the list, so the flags are sorted to bring it into its
      // place by name.
      std::sort(r.flags.begin(), r.flags.end());
    }
    networkstatus_t *parsed =
        dirdocs_install_md_network(auths, relays, now);
    return parsed;
  }();
  return ns;
}

// One iteration walks the whole node list, so one raw call has to hash for all nodes too: 3
// positions times 7000 relays is 21000 digests.
void BM_NodeSetHsdirIndex(benchmark::State &state) {
  const networkstatus_t *ns = ring_ready();
  uint8_t input[88];
  memset(input, 7, sizeof(input));
  const double raw = seconds_per(20, [&](int) {
    char out[DIGEST256_LEN];
    for (size_t i = 0; i < 3 * kRelays; ++i) {
      // Varies the first byte so that neighbouring digests have different inputs; the value wraps
      // after 256, which does not matter for timing.
      input[0] = uint8_t(i);
      crypto_digest256(out, reinterpret_cast<const char *>(input),
                       sizeof(input), DIGEST_SHA3_256);
      benchmark::DoNotOptimize(out);
    }
  });
  const smartlist_t *nodes = nodelist_get_list();
  const auto start = clock_type::now();
  for (auto _ : state) {
    for (int i = 0; i < smartlist_len(nodes); ++i)
      node_set_hsdir_index(static_cast<node_t *>(smartlist_get(nodes, i)), ns);
  }
  const std::chrono::duration<double> spent = clock_type::now() - start;
  state.counters["x_raw"] = spent.count() / double(state.iterations()) / raw;
}
BENCHMARK(BM_NodeSetHsdirIndex)->Iterations(10);

void BM_ResponsibleHsdirs(benchmark::State &state) {
  ring_ready();
  std::vector<std::array<uint8_t, 32>> keys(kRelays);
  for (auto &k : keys)
    crypto_rand(reinterpret_cast<char *>(k.data()), k.size());
  const double raw = seconds_per(50, [&](int) {
    // Sorting works in place, so each round starts from a fresh copy; otherwise all rounds after
    // the first would sort keys already in order. The copy is counted in the raw time.
    std::vector<std::array<uint8_t, 32>> copy = keys;
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  });
  ed25519_public_key_t blinded{};
  // Computed once, ahead of the clock, so that only the directory selection is timed.
  const uint64_t tp = hs_get_time_period_num(0);
  smartlist_t *dirs = smartlist_new();
  const auto start = clock_type::now();
  for (auto _ : state) {
    // Moves to another blinded key each time, 1 to 50 over the fixed iterations, so no lookup
    // repeats an earlier one.
    blinded.pubkey[0]++;
    hs_get_responsible_hsdirs(&blinded, tp, 0, 1, dirs);
    benchmark::DoNotOptimize(smartlist_len(dirs));
    // Empties the list for reuse, so results do not pile up from one iteration to the next.
    smartlist_clear(dirs);
  }
  const std::chrono::duration<double> spent = clock_type::now() - start;
  smartlist_free(dirs);
  state.counters["x_raw"] = spent.count() / double(state.iterations()) / raw;
}
BENCHMARK(BM_ResponsibleHsdirs)->Iterations(50);

void BM_BuildBlindedPubkey(benchmark::State &state) {
  ring_ready();
  ed25519_keypair_t kp;
  ed25519_keypair_generate(&kp, 0);
  uint8_t param[32];
  memset(param, 3, sizeof(param));
  // The raw side gets its blinding parameter ready-made, while the timed call is given only a
  // period number, so the ratio shows what deriving the parameter adds.
  const double raw = seconds_per(200, [&](int) {
    ed25519_public_key_t out;
    ed25519_public_blind(&out, &kp.pubkey, param);
    benchmark::DoNotOptimize(out);
  });
  uint64_t period = 16903;
  const auto start = clock_type::now();
  for (auto _ : state) {
    ed25519_public_key_t out;
    // The period advances on each call, from 16903 to 17102 over 200 iterations, so a result kept
    // for one period could not serve the next.
    hs_build_blinded_pubkey(&kp.pubkey, nullptr, 0, period++, &out);
    benchmark::DoNotOptimize(out);
  }
  const std::chrono::duration<double> spent = clock_type::now() - start;
  state.counters["x_raw"] = spent.count() / double(state.iterations()) / raw;
}
BENCHMARK(BM_BuildBlindedPubkey)->Iterations(200);

void BM_IntroCircuitLookup(benchmark::State &state) {
  ring_ready();
  hs_circuitmap_init();
  std::vector<ed25519_public_key_t> keys(kTokens);
  digest256map_t *map = digest256map_new();
  // Puts the same keys and circuits into the circuitmap and a plain digest map, so both lookups
  // search equally large sets and always hit.
  for (ed25519_public_key_t &k : keys) {
    crypto_rand(reinterpret_cast<char *>(k.pubkey), sizeof(k.pubkey));
    or_circuit_t *circ = or_circuit_new(0, nullptr);
    circ->base_.purpose = CIRCUIT_PURPOSE_INTRO_POINT;
    hs_circuitmap_register_intro_circ_v3_relay_side(circ, &k);
    digest256map_set(map, k.pubkey, circ);
  }
  const double raw = seconds_per(1000000, [&](int i) {
    benchmark::DoNotOptimize(
        digest256map_get(map, keys[size_t(i) % kTokens].pubkey));
  });
  size_t i = 0;
  const auto start = clock_type::now();
  for (auto _ : state) {
    // Keys are taken in turn, as on the raw side: a million iterations over 10000 tokens look each
    // one up 100 times.
    benchmark::DoNotOptimize(
        hs_circuitmap_get_intro_circ_v3_relay_side(&keys[i++ % kTokens]));
  }
  const std::chrono::duration<double> spent = clock_type::now() - start;
  state.counters["x_raw"] = spent.count() / double(state.iterations()) / raw;
  // No value destructor is passed, since the circuits are still registered in the circuitmap and
  // must not go away with this map.
  digest256map_free(map, nullptr);
}
BENCHMARK(BM_IntroCircuitLookup)->Iterations(1000000);

}  // namespace

BENCHMARK_MAIN();
