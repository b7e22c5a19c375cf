// Capability summaries of relays: a memo hit must cost about one string-map
// lookup of the protocol text (the raw primitive below), far less than the
// full summary of a new text, which parses the list once per capability.
#include <benchmark/benchmark.h>

#include <string>

#include "core/or/versions/protocol_list.h"
#include "core/or/versions/protover.h"
#include "core/or/versions/protover_summary.h"
#include "ext/siphash/siphash.h"
#include "lib/container/map.h"
#include "lib/log/log.h"

namespace {

void set_up_once() {
  static const bool ready = [] {
    init_logging(1);
    const sipkey key = {0x1122334455667788ull, 0x99aabbccddeeff00ull};
    siphash_set_global_key(&key);
    return true;
  }();
  (void)ready;
}

// The raw primitive of a memo hit: one lookup of a list-length text.
void BM_strmap_get_protocol_text(benchmark::State &state) {
  set_up_once();
  strmap_t *map = strmap_new();
  static int value;
  strmap_set(map, protover_get_supported_protocols(), &value);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        strmap_get(map, protover_get_supported_protocols()));
  strmap_free(map, nullptr);
}
BENCHMARK(BM_strmap_get_protocol_text);

void BM_summary_memo_hit(benchmark::State &state) {
  set_up_once();
  protover_summary_flags_t flags;
  for (auto _ : state) {
    summarize_protover_flags(&flags, protover_get_supported_protocols(),
                             nullptr);
    benchmark::DoNotOptimize(flags);
  }
  protover_summary_cache_free_all();
}
BENCHMARK(BM_summary_memo_hit);

// A new text every time: the memo misses (and empties itself every 1024).
void BM_summary_memo_miss(benchmark::State &state) {
  set_up_once();
  protover_summary_flags_t flags;
  const std::string stem =
      std::string(protover_get_supported_protocols()) + " Other";
  long n = 0;
  for (auto _ : state) {
    const std::string text = stem + std::to_string(n++) + "=1";
    summarize_protover_flags(&flags, text.c_str(), nullptr);
    benchmark::DoNotOptimize(flags);
  }
  protover_summary_cache_free_all();
}
BENCHMARK(BM_summary_memo_miss);

void BM_parse_supported_list(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        parse_protocol_entries(protover_get_supported_protocols()));
}
BENCHMARK(BM_parse_supported_list);

}  // namespace
