// Whether enough directory information is present, over the 7000 entries of
// a generated microdescriptor consensus whose microdescriptors are all in
// the cache. The answer recomputed after router_dir_info_changed reports
// counter "x_cached": its time over the cached answer's, measured in the
// same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/time/compat_time.h"
#include "support/dirdocs/dirdocs_install.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/process_options.h"
#include "support/temp_dir.h"

namespace {

constexpr size_t kDirInfoNodes = 7000;
constexpr int kCachedRounds = 100000;

// Installs options, a live consensus of kDirInfoNodes relays and all their
// microdescriptors, once; the process keeps them until it exits. Whether
// the answer is yes.
bool dirinfo_ready() {
  static const bool ready = [] {
    init_logging(1);
    monotime_init();
    static const temp_dir cache;
    install_process_options(cache.path().c_str());
    static const std::vector<dirdocs_authority> auths =
        dirdocs_make_authorities(1, 1);
    const time_t now = time(nullptr);
    const std::vector<dirdocs_relay> relays =
        dirdocs_make_relays(kDirInfoNodes, 1, now);
    dirdocs_install_md_network(auths, relays, now);
    router_dir_info_changed();
    return router_have_minimum_dir_info();
  }();
  return ready;
}

double cached_seconds() {
  static const double seconds = [] {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCachedRounds; ++i)
      benchmark::DoNotOptimize(router_have_minimum_dir_info());
    const std::chrono::duration<double> spent =
        std::chrono::steady_clock::now() - start;
    return spent.count() / kCachedRounds;
  }();
  return seconds;
}

void BM_HaveMinimumDirInfoRecomputed(benchmark::State &state) {
  if (!dirinfo_ready()) {
    state.SkipWithError("the generated documents are not enough");
    return;
  }
  const double cached = cached_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    router_dir_info_changed();
    benchmark::DoNotOptimize(router_have_minimum_dir_info());
  }
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  const double per_call = spent.count() / double(state.iterations());
  state.counters["x_cached"] = per_call / cached;
  state.counters["recomputations_per_s"] = 1 / per_call;
}
BENCHMARK(BM_HaveMinimumDirInfoRecomputed)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
