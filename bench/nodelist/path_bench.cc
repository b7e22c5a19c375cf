// A client's path choice (exit, middle and entry of a general circuit,
// without entry guards) over generated microdescriptor consensuses of 100,
// 1000 and 7000 relays, beside parsing the same consensus in one run
// (counter "x_parse": one path's time over one parse's). Parsing is linear
// in the relays, so a flat "x_parse" across the sizes says path choice is
// too; "us_per_relay" gives the same per relay.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/nodelist.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/wallclock/approx_time.h"
#include "support/dirdocs/dirdocs_install.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/process_options.h"
#include "support/temp_dir.h"

namespace {

// A live microdescriptor consensus of N relays, each in a /16 of its own
// as on the public network (so that a path may take any three), and its
// text.
struct network {
  std::vector<dirdocs_relay> relays;
  std::string text;
};

const network &network_of(size_t n) {
  static const std::vector<dirdocs_authority> auths =
      dirdocs_make_authorities(1, 1);
  static const time_t now = time(nullptr);
  static std::map<size_t, network> all;
  network &net = all[n];
  if (net.text.empty()) {
    net.relays = dirdocs_make_relays(n, 1, now);
    for (size_t i = 0; i < n; ++i)
      net.relays[i].ipv4 = std::to_string(20 + i / 256) + "." +
                           std::to_string(i % 256) + ".0.1";
    net.text = dirdocs_render(dirdocs_consensus(dirdocs_kind::consensus_md,
                                                auths, net.relays, now - 600));
  }
  static size_t installed = 0;
  if (installed != n) {
    nodelist_free_all();
    microdesc_free_all();
    networkstatus_vote_free(networkstatus_current_slot(FLAV_MICRODESC));
    dirdocs_install_md_network(auths, net.relays, now);
    update_approx_time(now);
    installed = n;
  }
  return net;
}

// One general circuit's path, chosen and let go; whether it was complete.
bool choose_path() {
  origin_circuit_t *circ =
      origin_circuit_init(CIRCUIT_PURPOSE_C_GENERAL, 0);
  const bool ok = onion_pick_cpath_exit(circ, nullptr) == 0 &&
                  onion_populate_cpath(circ) == 0;
  circuit_free_(&circ->base_);
  return ok;
}

double parse_seconds(const std::string &text) {
  constexpr int kRounds = 5;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    networkstatus_t *ns = networkstatus_parse_vote_from_string(
        text.data(), text.size(), nullptr, NS_TYPE_CONSENSUS);
    benchmark::DoNotOptimize(ns);
    networkstatus_vote_free(ns);
  }
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  return spent.count() / kRounds;
}

void BM_ChoosePath(benchmark::State &state) {
  const auto n = size_t(state.range(0));
  static const temp_dir cache;
  static const bool ready = [] {
    init_logging(1);
    install_process_options(cache.path().c_str());
    get_options_mutable()->UseEntryGuards_ = 0;
    return crypto_early_init() == 0;  // circuits draw their padding countdown
  }();
  if (!ready) {
    state.SkipWithError("crypto did not start");
    return;
  }
  const network &net = network_of(n);
  if (!choose_path()) {
    state.SkipWithError("no path over the generated relays");
    return;
  }
  bool failed = false;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    failed |= !choose_path();
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  if (failed)
    state.SkipWithError("a path could not be chosen");
  const double per_path = spent.count() / double(state.iterations());
  state.counters["x_parse"] = per_path / parse_seconds(net.text);
  state.counters["us_per_relay"] = per_path * 1e6 / double(n);
}
BENCHMARK(BM_ChoosePath)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(7000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
