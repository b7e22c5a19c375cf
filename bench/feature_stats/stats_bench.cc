// The statistics notes on the relay's busiest paths, each beside the raw
// primitive it cannot beat: conn_stats_note_or_conn_bytes (every accounted
// transfer on an OR connection) and geoip_note_client_seen (every new
// client connection) on an entry that exists, against a bare lookup of the
// same key in the generic hash table. "allocs_per_call" must stay 0.
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <ctime>

#include "app/config/or_options_st.h"
#include "feature/stats/connstats.h"
#include "feature/stats/geoip_stats.h"
#include "lib/container/ht.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "support/malloc_counter.h"
#include "support/process_options.h"

namespace {

constexpr uint64_t kConnId = 0x1234567890ull;

// A table keyed like the connection statistics' table.
struct id_entry_t {
  ht_entry<id_entry_t> node;
  uint64_t id;
};
uint32_t id_hash(const id_entry_t *e) { return uint32_t(e->id); }
bool id_eq(const id_entry_t *a, const id_entry_t *b) { return a->id == b->id; }
using id_map = ht_impl<id_entry_t, &id_entry_t::node, id_hash, id_eq>;

// A table keyed like the client history (address only).
struct addr_entry_t {
  ht_entry<addr_entry_t> node;
  vek_addr_t addr;
};
uint32_t addr_hash(const addr_entry_t *e) {
  return uint32_t(vek_addr_hash(&e->addr));
}
bool addr_eq(const addr_entry_t *a, const addr_entry_t *b) {
  return vek_addr_compare(&a->addr, &b->addr, CMP_EXACT) == 0;
}
using addr_map =
    ht_impl<addr_entry_t, &addr_entry_t::node, addr_hash, addr_eq>;

void setup_once() {
  static const bool done = [] {
    init_logging(1);
    or_options_t *o = install_process_options();
    o->EntryStatistics = 1;  // keeps connecting clients
    return true;
  }();
  (void)done;
}

vek_addr_t client_addr() {
  vek_addr_t a;
  vek_addr_parse(&a, "192.0.2.77");
  return a;
}

void report(benchmark::State &state, size_t mallocs) {
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_call"] =
      double(mallocs) / double(state.iterations());
}

void BM_ConnStatsNote(benchmark::State &state) {
  setup_once();
  const time_t now = time(nullptr);
  conn_stats_init(now);
  conn_stats_note_or_conn_bytes(kConnId, 1, 1, now, false);
  const size_t before = malloc_calls();
  for (auto _ : state)
    conn_stats_note_or_conn_bytes(kConnId, 498, 514, now, false);
  report(state, malloc_calls() - before);
  conn_stats_free_all();
}
BENCHMARK(BM_ConnStatsNote);

void BM_ConnIdLookup(benchmark::State &state) {
  ht_head<id_entry_t> head;
  id_entry_t entry{};
  entry.id = kConnId;
  id_map::insert(&head, &entry);
  id_entry_t probe{};
  probe.id = kConnId;
  const size_t before = malloc_calls();
  for (auto _ : state) {
    benchmark::DoNotOptimize(&probe);
    benchmark::DoNotOptimize(id_map::find(&head, &probe));
  }
  report(state, malloc_calls() - before);
  id_map::HT_CLEAR(&head);
}
BENCHMARK(BM_ConnIdLookup);

void BM_GeoipNoteClientSeen(benchmark::State &state) {
  setup_once();
  const time_t now = time(nullptr);
  const vek_addr_t addr = client_addr();
  geoip_note_client_seen(GEOIP_CLIENT_CONNECT, &addr, nullptr, now);
  const size_t before = malloc_calls();
  for (auto _ : state)
    geoip_note_client_seen(GEOIP_CLIENT_CONNECT, &addr, nullptr, now);
  report(state, malloc_calls() - before);
  geoip_stats_free_all();
}
BENCHMARK(BM_GeoipNoteClientSeen);

void BM_ClientAddrLookup(benchmark::State &state) {
  setup_once();
  ht_head<addr_entry_t> head;
  addr_entry_t entry{};
  entry.addr = client_addr();
  addr_map::insert(&head, &entry);
  addr_entry_t probe{};
  probe.addr = client_addr();
  const size_t before = malloc_calls();
  for (auto _ : state) {
    benchmark::DoNotOptimize(&probe);
    benchmark::DoNotOptimize(addr_map::find(&head, &probe));
  }
  report(state, malloc_calls() - before);
  addr_map::HT_CLEAR(&head);
}
BENCHMARK(BM_ClientAddrLookup);

}  // namespace
