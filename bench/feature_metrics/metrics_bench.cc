// One scrape of the metrics port as the connection handler makes it: the
// relay store refilled from the live counters (relay_metrics_get_stores)
// and the text of every store (metrics_get_output), beside the raw
// primitive it cannot beat, a buf_add of the same rendered bytes into a
// fresh buffer. "allocs_per_call" counts allocations per scrape.
#include <benchmark/benchmark.h>

#include <string>

#include "feature/metrics/metrics.h"
#include "feature/relay/relay_metrics.h"
#include "lib/buf/buffers.h"
#include "lib/log/log.h"
#include "support/buf_contents.h"
#include "support/malloc_counter.h"
#include "support/process_options.h"

namespace {

void setup_once() {
  static const bool done = [] {
    init_logging(1);
    install_process_options();
    metrics_init();
    relay_metrics_init();
    return true;
  }();
  (void)done;
}

// The text of one scrape.
std::string rendered() {
  buf_t *data = metrics_get_output(METRICS_OUTPUT_PROMETHEUS);
  std::string text = buf_contents(data);
  buf_free(data);
  return text;
}

void report(benchmark::State &state, size_t mallocs, size_t bytes) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["allocs_per_call"] =
      double(mallocs) / double(state.iterations());
}

void BM_Scrape(benchmark::State &state) {
  setup_once();
  const size_t bytes = rendered().size();
  const size_t before = malloc_calls();
  for (auto _ : state) {
    benchmark::DoNotOptimize(relay_metrics_get_stores());
    buf_t *data = metrics_get_output(METRICS_OUTPUT_PROMETHEUS);
    benchmark::DoNotOptimize(data);
    buf_free(data);
  }
  report(state, malloc_calls() - before, bytes);
}
BENCHMARK(BM_Scrape);

void BM_BufAddSameBytes(benchmark::State &state) {
  setup_once();
  const std::string text = rendered();
  const size_t before = malloc_calls();
  for (auto _ : state) {
    buf_t *data = buf_new();
    buf_add(data, text.data(), text.size());
    benchmark::DoNotOptimize(data);
    buf_free(data);
  }
  report(state, malloc_calls() - before, text.size());
}
BENCHMARK(BM_BufAddSameBytes);

}  // namespace
