// String-map lookups against the standard library's hash map, both keyed
// by strings of the length of a relay nickname.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "ext/siphash/siphash.h"
#include "lib/container/map.h"

namespace {

std::vector<std::string> make_keys(size_t n) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i)
    keys.push_back("relaynickname" + std::to_string(i));
  return keys;
}

void install_key() {
  // The static initializer runs once per process, so all the string maps here are filled and
  // searched under one fixed key.
  static const bool installed = [] {
    const sipkey key = {0x1122334455667788ull, 0x99aabbccddeeff00ull};
    siphash_set_global_key(&key);
    return true;
  }();
  (void)installed;
}

void BM_strmap_get(benchmark::State &state) {
  install_key();
  const auto keys = make_keys(size_t(state.range(0)));
  strmap_t *map = strmap_new();
  // Each value is just the address of its own key string. The strings belong to keys, which
  // outlives the map, so strmap_free gets no function to free values.
  for (const auto &k : keys)
    strmap_set(map, k.c_str(), const_cast<std::string *>(&k));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(strmap_get(map, keys[i].c_str()));
    // Walks the keys in order and wraps round, so every lookup is a hit. BM_unordered_map_find
    // steps the same way, which keeps the loop overhead equal.
    i = (i + 1) % keys.size();
  }
  strmap_free(map, nullptr);
}
BENCHMARK(BM_strmap_get)->Arg(1000)->Arg(100000);

void BM_unordered_map_find(benchmark::State &state) {
  const auto keys = make_keys(size_t(state.range(0)));
  std::unordered_map<std::string, const void *> map;
  for (const auto &k : keys)
    map.emplace(k, &k);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(keys[i]));
    i = (i + 1) % keys.size();
  }
}
BENCHMARK(BM_unordered_map_find)->Arg(1000)->Arg(100000);

void BM_siphash24_20_bytes(benchmark::State &state) {
  // The key is passed explicitly, so this benchmark needs no install_key and times the hash alone,
  // without a map.
  const sipkey key = {1, 2};
  const char digest[20] = {};
  for (auto _ : state)
    benchmark::DoNotOptimize(siphash24(digest, sizeof(digest), &key));
}
BENCHMARK(BM_siphash24_20_bytes);

}  // namespace
