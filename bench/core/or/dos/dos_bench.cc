// The circuit-creation defence's charge for each CREATE cell, against the
// bare client-history lookup it is built on (the raw primitive): the
// defence adds a client-channel check, the peer's address and constant
// bucket work, so the ratio should stay small. 10,000 client addresses.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/dos/dos.h"
#include "core/or/dos/dos_internal.h"
#include "ext/siphash/siphash.h"
#include "feature/stats/geoip_stats.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "lib/wallclock/approx_time.h"

namespace {

constexpr int kClients = 10000;

std::vector<vek_addr_t> &clients() {
  static std::vector<vek_addr_t> addrs = [] {
    init_logging(1);
    const sipkey key = {0x1122334455667788ull, 0x99aabbccddeeff00ull};
    siphash_set_global_key(&key);
    update_approx_time(1700000000);
    // Enabled, with a bucket no run can empty.
    dos_params.cc_enabled = 1;
    dos_params.cc_circuit_rate = INT32_MAX;
    dos_params.cc_circuit_burst = INT32_MAX;
    dos_params.cc_min_concurrent_conn = 3;
    std::vector<vek_addr_t> out(kClients);
    for (int i = 0; i < kClients; ++i) {
      vek_addr_from_ipv4h(&out[size_t(i)], 0x0a000000u + uint32_t(i));
      geoip_note_client_seen(GEOIP_CLIENT_CONNECT, &out[size_t(i)], nullptr,
                             approx_time());
    }
    return out;
  }();
  return addrs;
}

// The peer address the bench channel reports.
const vek_addr_t *current_peer = nullptr;

void BM_geoip_lookup_client(benchmark::State &state) {
  const std::vector<vek_addr_t> &addrs = clients();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        geoip_lookup_client(&addrs[i], nullptr, GEOIP_CLIENT_CONNECT));
    i = (i + 1) % addrs.size();
  }
}
BENCHMARK(BM_geoip_lookup_client);

void BM_dos_cc_new_create_cell(benchmark::State &state) {
  const std::vector<vek_addr_t> &addrs = clients();
  channel_t chan{};
  chan.get_remote_addr = [](const channel_t *, vek_addr_t *out) {
    vek_addr_copy(out, current_peer);
    return 1;
  };
  channel_mark_client(&chan);
  size_t i = 0;
  for (auto _ : state) {
    current_peer = &addrs[i];
    dos_cc_new_create_cell(&chan);
    i = (i + 1) % addrs.size();
  }
}
BENCHMARK(BM_dos_cc_new_create_cell);

}  // namespace
