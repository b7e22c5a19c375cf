// Coarse monotonic stamps (taken per cell and per object) against the raw
// clock read they wrap.
#include <benchmark/benchmark.h>

#include <ctime>

#include "lib/time/compat_time.h"

namespace {

void BM_monotime_coarse_get_stamp(benchmark::State &state) {
  monotime_init();
  for (auto _ : state)
    benchmark::DoNotOptimize(monotime_coarse_get_stamp());
}
BENCHMARK(BM_monotime_coarse_get_stamp);

void BM_clock_gettime_coarse(benchmark::State &state) {
  struct timespec ts;
  for (auto _ : state) {
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_clock_gettime_coarse);

}  // namespace
