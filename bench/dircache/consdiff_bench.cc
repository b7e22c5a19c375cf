// Generating and applying a consensus diff between two consecutive
// generated 7000-entry consensuses, a tenth of whose entries changed,
// against SHA3-256 of the same texts in the same run (counter "x_sha3":
// diff time over the time to hash both texts). Counter "peak_heap": the
// highest live heap bytes during one call; lines are views into the
// texts, so it is the line tables (16 bytes a line) and the output, never
// copies of the input texts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "feature/dircommon/consdiff.h"
#include "heap_counter.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/malloc/malloc.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/process_options.h"

namespace {

constexpr size_t kEntries = 7000;

constexpr time_t kValidAfter = 1797328800;  // a fixed hour

struct consecutive_pair {
  std::string base, target, diff;
};

// The consensus of one hour and of the next, where every tenth relay
// changed its bandwidth and flags.
const consecutive_pair &pair_of_consensuses() {
  static const consecutive_pair pair = [] {
    install_process_options();
    const std::vector<dirdocs_authority> auths =
        dirdocs_make_authorities(3, 1);
    const std::vector<dirdocs_relay> relays =
        dirdocs_make_relays(kEntries, 1, kValidAfter);
    std::vector<dirdocs_relay> next = relays;
    for (size_t i = 0; i < next.size(); i += 10) {
      next[i].bandwidth_kb += 7;
      next[i].flags.push_back("HSDir");
    }
    consecutive_pair p;
    p.base = dirdocs_render(dirdocs_consensus(dirdocs_kind::consensus_ns,
                                              auths, relays, kValidAfter));
    p.target = dirdocs_render(dirdocs_consensus(
        dirdocs_kind::consensus_ns, auths, next, kValidAfter + 3600));
    char *diff = consensus_diff_generate(p.base.data(), p.base.size(),
                                         p.target.data(), p.target.size());
    if (diff)
      p.diff = diff;
    vek_free(diff);
    return p;
  }();
  return pair;
}

// Seconds to hash both texts once with SHA3-256.
double sha3_seconds(const consecutive_pair &p) {
  constexpr int kRounds = 20;
  char out[DIGEST256_LEN];
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    crypto_digest256(out, p.base.data(), p.base.size(), DIGEST_SHA3_256);
    crypto_digest256(out, p.target.data(), p.target.size(), DIGEST_SHA3_256);
    benchmark::DoNotOptimize(out);
  }
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  return spent.count() / kRounds;
}

// Runs CALL once under the heap counter, then in the timed loop; reports
// the ratio to hashing and the peak.
template <typename Call>
void run_against_sha3(benchmark::State &state, const consecutive_pair &p,
                      Call call) {
  if (p.diff.empty()) {
    state.SkipWithError("no diff could be generated");
    return;
  }
  heap_counter_reset_peak();
  char *once = call();
  const long peak = heap_counter_peak_above_reset();
  if (!once) {
    state.SkipWithError("the call failed");
    return;
  }
  vek_free(once);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    char *out = call();
    if (!out)
      state.SkipWithError("a call failed");
    vek_free(out);
  }
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  const double per_call = spent.count() / double(state.iterations());
  state.counters["x_sha3"] = per_call / sha3_seconds(p);
  state.counters["peak_heap"] = double(peak);
  state.counters["text_bytes"] = double(p.base.size() + p.target.size());
  state.counters["diff_bytes"] = double(p.diff.size());
}

void BM_ConsensusDiffGenerate(benchmark::State &state) {
  const consecutive_pair &p = pair_of_consensuses();
  run_against_sha3(state, p, [&p] {
    return consensus_diff_generate(p.base.data(), p.base.size(),
                                   p.target.data(), p.target.size());
  });
}
BENCHMARK(BM_ConsensusDiffGenerate)->Unit(benchmark::kMillisecond);

void BM_ConsensusDiffApply(benchmark::State &state) {
  const consecutive_pair &p = pair_of_consensuses();
  run_against_sha3(state, p, [&p] {
    return consensus_diff_apply(p.base.data(), p.base.size(), p.diff.data(),
                                p.diff.size(), 1);
  });
}
BENCHMARK(BM_ConsensusDiffApply)->Unit(benchmark::kMillisecond);

void BM_Sha3BothTexts(benchmark::State &state) {
  const consecutive_pair &p = pair_of_consensuses();
  char out[DIGEST256_LEN];
  for (auto _ : state) {
    crypto_digest256(out, p.base.data(), p.base.size(), DIGEST_SHA3_256);
    crypto_digest256(out, p.target.data(), p.target.size(), DIGEST_SHA3_256);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) *
                          int64_t(p.base.size() + p.target.size()));
}
BENCHMARK(BM_Sha3BothTexts)->Unit(benchmark::kMillisecond);

}  // namespace
