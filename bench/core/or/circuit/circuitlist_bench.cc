// Circuit lookups by (channel, circuit id), as every arriving cell does
// them: a run of cells on one circuit is answered by the one-entry cache
// and must cost less than one SipHash of the 8-byte key (the raw
// primitive below); random circuits cost about one hash and one bucket.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/circuit/or_circuit_st.h"
#include "ext/siphash/siphash.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

constexpr int kChannels = 100;
constexpr int kCircuits = 10000;

struct key_t_ {
  channel_t *chan;
  uint32_t id;
};

// 10,000 relay circuits spread over 100 channels, built once.
const std::vector<key_t_> &circuit_keys() {
  static const std::vector<key_t_> keys = [] {
    init_logging(1);
    const sipkey key = {0x1122334455667788ull, 0x99aabbccddeeff00ull};
    siphash_set_global_key(&key);
    // New circuits draw their random-padding countdown from the fast
    // generator.
    crypto_early_init();
    std::vector<channel_t *> chans;
    for (int i = 0; i < kChannels; ++i) {
      auto *chan = static_cast<channel_t *>(vek_calloc(1, sizeof(channel_t)));
      chan->global_identifier = uint64_t(i + 1);
      chan->cmux = circuitmux_alloc();
      chans.push_back(chan);
    }
    std::vector<key_t_> out;
    for (int i = 0; i < kCircuits; ++i) {
      channel_t *chan = chans[size_t(i % kChannels)];
      const uint32_t id = 0x80000000u | uint32_t(i / kChannels + 1);
      or_circuit_t *circ = or_circuit_new(id, chan);
      circ->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
      out.push_back({chan, id});
    }
    return out;
  }();
  return keys;
}

void BM_siphash24g_8_bytes(benchmark::State &state) {
  circuit_keys();
  uint32_t words[2] = {1, 2};
  for (auto _ : state) {
    benchmark::DoNotOptimize(siphash24g(words, sizeof(words)));
    ++words[0];
  }
}
BENCHMARK(BM_siphash24g_8_bytes);

void BM_lookup_same_circuit(benchmark::State &state) {
  const key_t_ k = circuit_keys()[1234];
  for (auto _ : state)
    benchmark::DoNotOptimize(circuit_get_by_circid_channel(k.id, k.chan));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_lookup_same_circuit);

void BM_lookup_random_circuit(benchmark::State &state) {
  const std::vector<key_t_> &keys = circuit_keys();
  std::mt19937 rng(7);
  std::vector<uint32_t> order(4096);
  for (uint32_t &o : order)
    o = uint32_t(rng() % keys.size());
  size_t i = 0;
  for (auto _ : state) {
    const key_t_ &k = keys[order[i++ & 4095]];
    benchmark::DoNotOptimize(circuit_get_by_circid_channel(k.id, k.chan));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_lookup_random_circuit);

}  // namespace

