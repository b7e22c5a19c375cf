// The vote and consensus parser on generated 7000-entry consensuses of
// each flavour, against SHA-256 of the same bytes in the same run
// (counter "x_sha256": parse time over digest time; each parse is followed
// by one digest, so that both see the same load on a shared machine).
// Counter "peak_heap": the highest live heap bytes during one parse,
// document records included; the entries' tokens live in a cleared arena,
// so it stays far below the tokens of the whole text would take.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/dirparse/sigcommon.h"
#include "feature/nodelist/networkstatus.h"
#include "heap_counter.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/process_options.h"

namespace {

constexpr size_t kEntries = 7000;
constexpr time_t kValidAfter = 1797328800;  // a fixed hour

const std::string &consensus_text(dirdocs_kind kind) {
  static const std::vector<dirdocs_authority> auths =
      dirdocs_make_authorities(3, 1);
  static const std::vector<dirdocs_relay> relays =
      dirdocs_make_relays(kEntries, 1, kValidAfter);
  static const std::string ns = dirdocs_render(dirdocs_consensus(
      dirdocs_kind::consensus_ns, auths, relays, kValidAfter));
  static const std::string md = dirdocs_render(dirdocs_consensus(
      dirdocs_kind::consensus_md, auths, relays, kValidAfter));
  return kind == dirdocs_kind::consensus_ns ? ns : md;
}

// Runs WORK once per iteration, each time followed by one SHA-256 of
// TEXT, so that both see the same load on a shared machine; reports WORK's
// time (manual time) and returns its cost over the digest's.
template <typename Work>
double times_sha256(benchmark::State &state, const std::string &text,
                    Work work) {
  using clock_type = std::chrono::steady_clock;
  std::chrono::duration<double> working{}, digesting{};
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    work();
    const auto t1 = clock_type::now();
    char out[DIGEST256_LEN];
    crypto_digest256(out, text.data(), text.size(), DIGEST_SHA256);
    benchmark::DoNotOptimize(out);
    const auto t2 = clock_type::now();
    working += t1 - t0;
    digesting += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) *
                          int64_t(text.size()));
  return working / digesting;
}

networkstatus_t *parse(const std::string &text) {
  return networkstatus_parse_vote_from_string(text.data(), text.size(),
                                              nullptr, NS_TYPE_CONSENSUS);
}

void BM_ParseConsensus(benchmark::State &state) {
  install_process_options();
  const auto kind = dirdocs_kind(state.range(0));
  const std::string &text = consensus_text(kind);
  heap_counter_reset_peak();
  networkstatus_t *once = parse(text);
  const long peak = heap_counter_peak_above_reset();
  if (!once) {
    state.SkipWithError("the generated consensus did not parse");
    return;
  }
  networkstatus_vote_free(once);
  bool failed = false;
  // The record is freed inside the timed part: a parse's cost includes
  // giving back what it built.
  state.counters["x_sha256"] = times_sha256(state, text, [&] {
    networkstatus_t *ns = parse(text);
    failed |= !ns;
    networkstatus_vote_free(ns);
  });
  if (failed)
    state.SkipWithError("a parse failed");
  state.counters["peak_heap"] = double(peak);
  state.counters["text_bytes"] = double(text.size());
}
BENCHMARK(BM_ParseConsensus)
    ->Arg(int(dirdocs_kind::consensus_ns))
    ->Arg(int(dirdocs_kind::consensus_md))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The part of a parse no parser can drop: the SHA-1 and SHA-256 digests
// that signatures and callers identify the document by, over the same bytes.
void BM_DocumentDigests(benchmark::State &state) {
  const std::string &text = consensus_text(dirdocs_kind(state.range(0)));
  state.counters["x_sha256"] = times_sha256(state, text, [&] {
    common_digests_t digests;
    crypto_common_digests(&digests, text.data(), text.size());
    benchmark::DoNotOptimize(&digests);
  });
}

// What installing a consensus adds for diffs: its SHA3-256 as signed.
void BM_Sha3AsSigned(benchmark::State &state) {
  const std::string &text = consensus_text(dirdocs_kind(state.range(0)));
  state.counters["x_sha256"] = times_sha256(state, text, [&] {
    uint8_t sha3[DIGEST256_LEN];
    router_get_networkstatus_v3_sha3_as_signed(sha3, text.data(),
                                               text.size());
    benchmark::DoNotOptimize(sha3);
  });
}
BENCHMARK(BM_Sha3AsSigned)
    ->Arg(int(dirdocs_kind::consensus_ns))
    ->Arg(int(dirdocs_kind::consensus_md))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocumentDigests)
    ->Arg(int(dirdocs_kind::consensus_ns))
    ->Arg(int(dirdocs_kind::consensus_md))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Sha256SameBytes(benchmark::State &state) {
  const std::string &text = consensus_text(dirdocs_kind(state.range(0)));
  char out[DIGEST256_LEN];
  for (auto _ : state) {
    crypto_digest256(out, text.data(), text.size(), DIGEST_SHA256);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) *
                          int64_t(text.size()));
}
BENCHMARK(BM_Sha256SameBytes)
    ->Arg(int(dirdocs_kind::consensus_ns))
    ->Arg(int(dirdocs_kind::consensus_md))
    ->Unit(benchmark::kMillisecond);

}  // namespace
