// Arena allocation of small parser tokens against malloc/free.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "lib/memarea/memarea.h"

namespace {

// Each iteration of either benchmark takes 1000 blocks of 24 bytes and then gives them all back,
// and both count blocks as items, so the two reported rates compare directly.
constexpr int kObjects = 1000;

void BM_memarea_alloc_and_clear(benchmark::State &state) {
  memarea_t *area = memarea_new();
  for (auto _ : state) {
    for (int i = 0; i < kObjects; ++i)
      benchmark::DoNotOptimize(memarea_alloc(area, 24));
    // One clear ends the life of all 1000 blocks, which lets the area made before the loop serve
    // every iteration.
    memarea_clear(area);
  }
  memarea_drop_all(area);
  state.SetItemsProcessed(int64_t(state.iterations()) * kObjects);
}
BENCHMARK(BM_memarea_alloc_and_clear);

void BM_malloc_and_free(benchmark::State &state) {
  std::vector<void *> ptrs(kObjects);
  for (auto _ : state) {
    for (int i = 0; i < kObjects; ++i) {
      ptrs[size_t(i)] = malloc(24);
      benchmark::DoNotOptimize(ptrs[size_t(i)]);
    }
    for (void *p : ptrs)
      free(p);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kObjects);
}
BENCHMARK(BM_malloc_and_free);

}  // namespace
