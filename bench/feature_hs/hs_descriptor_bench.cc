// Onion-service descriptors beside raw primitives measured in the same
// run; counter "x_raw" is the time over the raw one's.
//  - hs_desc_decode_descriptor of a 20-intro-point descriptor beside the
//    82 bare ed25519_checksig calls its decode makes (the signing-key
//    certificate, the document, and two checks of each intro point's two
//    certificates);
//  - hs_cache_store_as_dir beside one ed25519_checksig plus a
//    tokenize_string of the same text.
#include <benchmark/benchmark.h>

#include "seconds_per.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "feature/dirparse/token_scratch.h"
#include "feature/dirparse/tokenizer.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_descriptor.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/wallclock/approx_time.h"
#include "support/dirdocs/dirdocs_hsdesc.h"
#include "support/process_options.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kIntroPoints = 20;
constexpr int kChecksigs = 2 + 4 * kIntroPoints;
constexpr int kStored = 64;

void ready() {
  static const bool done = [] {
    init_logging(1);
    install_process_options();
    crypto_early_init();
    update_approx_time(time(nullptr));
    return true;
  }();
  (void)done;
}

// Seconds per bare checksig of a 64-byte message.
double checksig_seconds(int rounds) {
  ed25519_keypair_t kp{};
  ed25519_keypair_generate(&kp, 0);
  const uint8_t msg[64] = {1};
  ed25519_signature_t sig;
  ed25519_sign(&sig, msg, sizeof(msg), &kp);
  return seconds_per(rounds, [&](int) {
    benchmark::DoNotOptimize(
        ed25519_checksig(&sig, msg, sizeof(msg), &kp.pubkey));
  });
}

void BM_DecodeDescriptor(benchmark::State &state) {
  ready();
  dirdocs_hsdesc_params p;
  p.n_intro_points = kIntroPoints;
  const dirdocs_hsdesc maker(p);
  const std::string text = maker.encode();
  const double raw = kChecksigs * checksig_seconds(2000);
  const auto start = clock_type::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(hs_desc_decode_descriptor(
        text.c_str(), &maker.subcred, nullptr, nullptr));
  }
  const std::chrono::duration<double> spent = clock_type::now() - start;
  state.counters["x_raw"] = spent.count() / double(state.iterations()) / raw;
}
BENCHMARK(BM_DecodeDescriptor)->Iterations(200);

void BM_StoreAsDir(benchmark::State &state) {
  ready();
  std::vector<std::string> texts;
  for (int i = 0; i < kStored; ++i) {
    dirdocs_hsdesc_params p;
    p.n_intro_points = 3;
    texts.push_back(dirdocs_hsdesc(p).encode());
  }
  static constexpr token_rule_t kAnyLine[] = {END_OF_TABLE};
  const double sig = checksig_seconds(2000);
  const double tok = seconds_per(200, [&](int i) {
    token_scratch scratch;
    const std::string &t = texts[size_t(i % kStored)];
    benchmark::DoNotOptimize(tokenize_string(scratch.area, t.data(),
                                             t.data() + t.size(), scratch.list,
                                             kAnyLine, TS_NO_CHECK));
  });
  hs_cache_init();
  int i = 0;
  const auto start = clock_type::now();
  for (auto _ : state) {
    if (i % kStored == 0) {
      state.PauseTiming();
      hs_cache_free_all();
      hs_cache_init();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(
        hs_cache_store_as_dir(texts[size_t(i++ % kStored)].c_str()));
  }
  const std::chrono::duration<double> spent = clock_type::now() - start;
  hs_cache_free_all();
  state.counters["x_raw"] =
      spent.count() / double(state.iterations()) / (sig + tok);
}
BENCHMARK(BM_StoreAsDir)->Iterations(640);

}  // namespace

BENCHMARK_MAIN();
