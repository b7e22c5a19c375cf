// Constant-time comparison against the C library's early-exit memcmp.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "lib/ctime/di_ops.h"

namespace {

// Measures the constant-time helpers: vek_memeq beside memcmp at three lengths, and a lookup in a
// small dimap. Both comparisons get equal buffers, so memcmp finds no difference to stop at and
// has to cover the full length too.
void BM_vek_memeq(benchmark::State &state) {
  std::vector<uint8_t> a(size_t(state.range(0)), 0x5a), b = a;
  for (auto _ : state)
    benchmark::DoNotOptimize(vek_memeq(a.data(), b.data(), a.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_vek_memeq)->Arg(20)->Arg(32)->Arg(4096);

void BM_memcmp(benchmark::State &state) {
  std::vector<uint8_t> a(size_t(state.range(0)), 0x5a), b = a;
  for (auto _ : state)
    benchmark::DoNotOptimize(memcmp(a.data(), b.data(), a.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_memcmp)->Arg(20)->Arg(32)->Arg(4096);

void BM_dimap_search(benchmark::State &state) {
  dimap_t *map = nullptr;
  // Only the addresses matter, as distinct values to store; being static, they need no free
  // function when the map is released.
  static int values[8];
  uint8_t key[32] = {0};
  for (int i = 0; i < 8; ++i) {
    key[0] = uint8_t(i);
    dimap_add_entry(&map, key, &values[i]);
  }
  // Matches the fourth of the eight entries, whose keys differ only in their first byte.
  key[0] = 3;
  for (auto _ : state)
    benchmark::DoNotOptimize(dimap_search(map, key, nullptr));
  dimap_free(map, nullptr);
}
BENCHMARK(BM_dimap_search);

}  // namespace
