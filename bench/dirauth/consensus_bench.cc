// Computing both consensus flavours from 3 and from 9 generated votes of
// 7000 relays (and from 3 votes of 100 and 1000 relays), against parsing
// the same votes, in one run (counter "x_parse": computation time over the
// time to parse its votes, flat across the sizes while the computation
// stays linear in the relays), and the heap one computation takes:
// "allocs" allocations, "peak_heap_MiB" the most it held at once beyond
// what was in use before.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dirauth_bench.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/container/smartlist.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "support/dirdocs/dirdocs_authority.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/heap_counter.h"
#include "support/temp_dir.h"

namespace {

constexpr int kAuthorities = 9;

// Nine configured authorities and each one's vote text over N_RELAYS
// relays.
struct votes_env {
  explicit votes_env(size_t n_relays) {
    static const temp_dir dir;
    static const bool installed = [] {
      install_bench_authority(dir.path().c_str());
      return true;
    }();
    (void)installed;
    const time_t now = time(nullptr);
    auths = dirdocs_make_authorities(kAuthorities, 64);
    const std::vector<dirdocs_relay> relays =
        dirdocs_make_relays(n_relays, 64, now);
    const time_t valid_after = now - now % 3600 + 3600;
    for (const dirdocs_authority &a : auths) {
      dirdocs_netstatus doc = dirdocs_vote(a, relays, valid_after);
      doc.consensus_methods = "32 33 34 35 36 37 38";
      for (dirdocs_relay &r : doc.relays)
        r.md_methods = "32,33,34,35,36,37,38";
      texts.push_back(dirdocs_render(doc));
    }
  }
  std::vector<dirdocs_authority> auths;
  std::vector<std::string> texts;
};

// The votes over N_RELAYS relays; the authorities they name become the
// configured ones.
const votes_env &env(size_t n_relays) {
  static std::map<size_t, std::unique_ptr<votes_env>> envs;
  static size_t configured = 0;
  auto &e = envs[n_relays];
  if (!e)
    e = std::make_unique<votes_env>(n_relays);
  if (configured != n_relays) {
    clear_dir_servers();
    dirdocs_add_trusted_dir_servers(e->auths, e->auths.size());
    configured = n_relays;
  }
  return *e;
}

smartlist_t *parse_votes(const votes_env &e, size_t n) {
  smartlist_t *votes = smartlist_new();
  for (size_t i = 0; i < n; ++i)
    smartlist_add(votes, networkstatus_parse_vote_from_string(
                             e.texts[i].data(), e.texts[i].size(), nullptr,
                             NS_TYPE_VOTE));
  return votes;
}

void free_votes(smartlist_t *votes) {
  for (networkstatus_t *v : smartlist_items<networkstatus_t>(votes))
    networkstatus_vote_free_(v);
  smartlist_free(votes);
}

void BM_ComputeConsensus(benchmark::State &state) {
  const size_t n = size_t(state.range(0));
  const auto flavor = consensus_flavor_t(state.range(1));
  const size_t n_relays = size_t(state.range(2));
  const votes_env &e = env(n_relays);
  smartlist_t *votes = parse_votes(e, n);
  const dirdocs_authority &signer = e.auths[0];
  auto compute = [&] {
    // As many authorities as votes: every relay is listed.
    char *text = networkstatus_compute_consensus(
        votes, int(n), signer.keys->identity(), signer.keys->signing(),
        nullptr, nullptr, flavor);
    benchmark::DoNotOptimize(text);
    return text;
  };
  const int64_t heap_before = heap_counter::in_use.load();
  const uint64_t allocs_before = heap_counter::allocations.load();
  heap_counter::reset_peak();
  char *first = compute();
  state.counters["peak_heap_MiB"] =
      double(heap_counter::peak_since(heap_before)) / (1 << 20);
  state.counters["allocs"] =
      double(heap_counter::allocations.load() - allocs_before);
  if (!first) {
    state.SkipWithError("no consensus was computed");
    free_votes(votes);
    return;
  }
  state.counters["consensus_bytes"] = double(strlen(first));
  vek_free(first);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    char *text = compute();
    vek_free(text);
  }
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  const double per_compute = spent.count() / double(state.iterations());
  state.counters["x_parse"] =
      per_compute / seconds_per([&] { free_votes(parse_votes(e, n)); }, 2);
  state.counters["us_per_relay"] = per_compute * 1e6 / double(n_relays);
  free_votes(votes);
}
BENCHMARK(BM_ComputeConsensus)
    ->ArgsProduct({{3}, {FLAV_NS, FLAV_MICRODESC}, {100, 1000, 7000}})
    ->ArgsProduct({{9}, {FLAV_NS, FLAV_MICRODESC}, {7000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
