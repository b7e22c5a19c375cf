// The exit resolver's cached path: dns_resolve for a connect stream whose
// name is in the cache (checks, purge, case folding, lookup, answer
// choice, stream list) beside a bare strmap_get of the same name, the
// raw lookup it cannot beat.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>

#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/conn_type.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "feature/relay/dns.h"
#include "feature/relay/dns_internal.h"
#include "feature/relay/router.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "support/own_descriptor_env.h"
#include "support/scoped_options.h"

namespace {

constexpr const char kName[] = "www.example.com";

// This process as an exit whose cache answers kName, and a stream asking
// for it on a relay circuit.
struct cached_exit_t {
  scoped_options options;
  std::optional<own_descriptor_env> relay;  // its exit policy answers
  or_circuit_t *circ = nullptr;
  edge_connection_t *conn = nullptr;

  cached_exit_t() {
    init_logging(1);
    crypto_early_init();
    or_options_t *o = options.get();
    o->ORPort_set = 1;
    o->ExitRelay = 1;
    o->ExitPolicyRejectPrivate = 0;
    config_line_append(&o->ExitPolicy, "ExitPolicy", "accept *:*");
    relay.emplace();
    relay->build();
    auto *entry = new cached_resolve_t{};
    entry->magic = CACHED_RESOLVE_MAGIC;
    entry->state = RESOLVE_STATE_CACHED;
    entry->minheap_idx = -1;
    snprintf(entry->address, sizeof(entry->address), "%s", kName);
    entry->res_status_ipv4 = ANSWER_OK;
    entry->result_ipv4.addr_ipv4 = 0x0100007f;
    entry->ttl_ipv4 = 3600;
    dns_insert_cache_entry(entry);
    set_expiry(entry, time(nullptr) + 100000);
    circ = or_circuit_new(0, nullptr);
    conn = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
    conn->base_.address = vek_strdup(kName);
    conn->base_.port = 443;
    conn->base_.purpose = EXIT_PURPOSE_CONNECT;
  }
};

cached_exit_t &cached_exit() {
  static cached_exit_t *env = new cached_exit_t;
  return *env;
}

void BM_dns_resolve_cached(benchmark::State &state) {
  cached_exit_t &env = cached_exit();
  for (auto _ : state) {
    env.conn->on_circuit = &env.circ->base_;
    const int r = dns_resolve(env.conn);
    benchmark::DoNotOptimize(r);
    if (r != 1) {
      state.SkipWithError("not answered from the cache");
      break;
    }
    env.circ->n_streams = nullptr;
  }
}
BENCHMARK(BM_dns_resolve_cached);

void BM_strmap_get(benchmark::State &state) {
  cached_exit();  // the process-wide SipHash key
  strmap_t *map = strmap_new();
  strmap_set(map, kName, map);
  for (auto _ : state)
    benchmark::DoNotOptimize(strmap_get(map, kName));
  strmap_free(map, nullptr);
}
BENCHMARK(BM_strmap_get);

}  // namespace

BENCHMARK_MAIN();
