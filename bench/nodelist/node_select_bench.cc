// Node selection over the 7000 nodes of a generated microdescriptor
// consensus (realistic flags and balancing weights). Each weighted choice
// reports counter "x_raw_draw": its time over the raw draw
// (select_array_member_cumulative_timei over 7000 precomputed weights with
// crypto_rand_uint64) measured in the same run. "x_uniform" does the same
// against a raw uniform pick (smartlist_choose). The exclusion benchmarks
// set the bitmap subtraction beside the pairwise one. A directory-server
// pick over the same nodes is compared the same way.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/dirserver_select.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/node_select_internal.h"
#include "feature/nodelist/nodelist.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/ctime/di_ops.h"
#include "lib/malloc/malloc.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/process_options.h"
#include "support/temp_dir.h"

namespace {

constexpr size_t kNodes = 7000;
constexpr time_t kValidAfter = 1797328800;  // a fixed hour
constexpr int kTimingRounds = 2000;

// Installs options and a node list of kNodes nodes with microdescriptors,
// once; the process keeps them until it exits.
const smartlist_t *nodes() {
  static const smartlist_t *all = [] {
    // A microdescriptor consensus loads the (empty) cache from here.
    static const temp_dir cache;
    install_process_options(cache.path().c_str());
    static const std::vector<dirdocs_authority> auths =
        dirdocs_make_authorities(1, 1);
    const std::vector<dirdocs_relay> relays =
        dirdocs_make_relays(kNodes, 1, kValidAfter);
    const std::string text = dirdocs_render(dirdocs_consensus(
        dirdocs_kind::consensus_md, auths, relays, kValidAfter));
    networkstatus_t *ns = networkstatus_parse_vote_from_string(
        text.data(), text.size(), nullptr, NS_TYPE_CONSENSUS);
    networkstatus_current_slot(FLAV_MICRODESC) = ns;
    nodelist_set_consensus(ns);
    for (const dirdocs_relay &relay : relays) {
      auto *md = static_cast<microdesc_t *>(vek_malloc_zero(sizeof(microdesc_t)));
      memcpy(md->digest, dirdocs_microdesc_digest(relay).data(), DIGEST256_LEN);
      md->onion_curve25519_pkey = static_cast<curve25519_public_key_t *>(
          vek_malloc_zero(sizeof(curve25519_public_key_t)));
      memcpy(md->onion_curve25519_pkey->public_key, relay.ntor_key.data(),
             CURVE25519_PUBKEY_LEN);
      nodelist_add_microdesc(md);
    }
    return nodelist_get_list();
  }();
  return all;
}

// Seconds per call of FN, over kTimingRounds calls.
template <typename Fn>
double seconds_per_call(Fn fn) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTimingRounds; ++i)
    fn();
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  return spent.count() / kTimingRounds;
}

// The raw draw: precomputed integer weights, one random value, one walk.
double raw_draw_seconds() {
  static const double seconds = [] {
    std::vector<double> weights;
    double total = 0;
    compute_weighted_bandwidths(nodes(), WEIGHT_FOR_MID, &weights, &total);
    std::vector<uint64_t> ints(weights.size());
    uint64_t int_total = 0;
    for (size_t i = 0; i < weights.size(); ++i)
      int_total += ints[i] = uint64_t(weights[i]);
    return seconds_per_call([&] {
      benchmark::DoNotOptimize(select_array_member_cumulative_timei(
          ints.data(), int(ints.size()), int_total,
          crypto_rand_uint64(int_total)));
    });
  }();
  return seconds;
}

double uniform_seconds() {
  static const double seconds = seconds_per_call(
      [] { benchmark::DoNotOptimize(smartlist_choose(nodes())); });
  return seconds;
}

template <typename Fn>
void run_and_compare(benchmark::State &state, Fn fn) {
  const smartlist_t *all = nodes();
  (void)all;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    fn();
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  const double per_call = spent.count() / double(state.iterations());
  state.counters["x_raw_draw"] = per_call / raw_draw_seconds();
  state.counters["x_uniform"] = per_call / uniform_seconds();
  state.counters["selections_per_s"] = 1 / per_call;
}

void BM_ChooseByBandwidth(benchmark::State &state) {
  const auto rule = bandwidth_weight_rule_t(state.range(0));
  state.SetLabel(std::to_string(state.range(0)));
  run_and_compare(state, [rule] {
    benchmark::DoNotOptimize(node_sl_choose_by_bandwidth(nodes(), rule));
  });
}
BENCHMARK(BM_ChooseByBandwidth)->DenseRange(0, 4);

void BM_ChooseRandomGuard(benchmark::State &state) {
  smartlist_t *excluded = smartlist_new();
  for (int i : {10, 2000, 6000})
    smartlist_add(excluded, smartlist_get(nodes(), i));
  run_and_compare(state, [excluded] {
    benchmark::DoNotOptimize(router_choose_random_node(
        excluded, nullptr, CRN_NEED_GUARD | CRN_NEED_DESC));
  });
  smartlist_free(excluded);
}
BENCHMARK(BM_ChooseRandomGuard);

// A directory relay for a consensus fetch: every node is walked and
// sorted into the preference lists before the weighted draw.
void BM_PickDirectoryServer(benchmark::State &state) {
  run_and_compare(state, [] {
    benchmark::DoNotOptimize(router_pick_directory_server(V3_DIRINFO, 0));
  });
}
BENCHMARK(BM_PickDirectoryServer);

void BM_RawDraw(benchmark::State &state) {
  run_and_compare(state, [] {});
  state.counters["x_raw_draw"] = 1;
  state.counters["raw_draw_ns"] = raw_draw_seconds() * 1e9;
  state.counters["uniform_ns"] = uniform_seconds() * 1e9;
}
BENCHMARK(BM_RawDraw)->Iterations(1);

// Removing EXCLUDED (every seventh node) from all nodes, by position
// bitmap (arg 0) or by comparing every pair (arg 1).
void BM_Subtract(benchmark::State &state) {
  smartlist_t *excluded = smartlist_new();
  for (int i = 0; i < smartlist_len(nodes()); i += 7)
    smartlist_add(excluded, smartlist_get(nodes(), i));
  const bool pairwise = state.range(0);
  state.SetLabel(pairwise ? "pairwise" : "bitmap");
  for (auto _ : state) {
    smartlist_t *list = smartlist_new();
    smartlist_add_all(list, nodes());
    if (pairwise)
      smartlist_subtract(list, excluded);
    else
      nodelist_subtract(list, excluded);
    benchmark::DoNotOptimize(smartlist_len(list));
    smartlist_free(list);
  }
  smartlist_free(excluded);
}
BENCHMARK(BM_Subtract)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
