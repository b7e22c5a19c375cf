// A hosted service's descriptor work beside a raw primitive measured in
// the same run; counter "x_raw" is the time over the raw one's.
//  - refreshing (signing-key certificate, three introduction points with
//    their certificates, revision counter) and encoding a descriptor with
//    16 client entries, beside one bare ed25519_sign of its encoded text.
#include <benchmark/benchmark.h>

#include "seconds_per.h"

#include <chrono>
#include <cstring>

#include "feature/hs/hs_service_engine_fixture.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/wallclock/approx_time.h"
#include "support/process_options.h"

namespace {

using clock_type = std::chrono::steady_clock;

void BM_RefreshAndEncodeDescriptor(benchmark::State &state) {
  static const bool ready = [] {
    init_logging(1);
    install_process_options();
    update_approx_time(time(nullptr));
    return crypto_early_init() == 0;
  }();
  (void)ready;
  hs_service_engine engine;
  hs_service_engine::engine_setup();
  hs_service_t *s = engine.new_service(get_options(), 1);
  build_service_descriptor(s, hs_get_time_period_num(approx_time()),
                           &s->desc_current);
  for (uint8_t i = 1; i <= 3; ++i)
    hs_service_engine::add_point(s->desc_current, true, false, i);

  char *text = nullptr;
  refresh_service_descriptor(s, s->desc_current, approx_time());
  service_encode_descriptor(s, s->desc_current, &text);
  const size_t len = strlen(text);
  ed25519_signature_t sig;
  const double raw = seconds_per(200, [&](int) {
    ed25519_sign(&sig, reinterpret_cast<const uint8_t *>(text), len,
                 &s->desc_current->signing_kp);
    benchmark::DoNotOptimize(sig);
  });
  vek_free(text);

  const auto start = clock_type::now();
  for (auto _ : state) {
    refresh_service_descriptor(s, s->desc_current, approx_time());
    char *encoded = nullptr;
    service_encode_descriptor(s, s->desc_current, &encoded);
    benchmark::DoNotOptimize(encoded);
    vek_free(encoded);
  }
  const std::chrono::duration<double> spent = clock_type::now() - start;
  state.counters["x_raw"] = spent.count() / double(state.iterations()) / raw;
  hs_service_engine::engine_teardown();
}
BENCHMARK(BM_RefreshAndEncodeDescriptor)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
