// The authority's work on relays, each against a raw step in one run:
// judging one uploaded descriptor against parsing it ("x_parse"), the flag
// thresholds over 7000 relays against sorting their bandwidths
// ("x_sort"), and replaying a 100000-line key-pinning journal against
// reading its bytes ("x_read").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dirauth_bench.h"
#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/dirauth_options.h"
#include "feature/dirauth/keypin.h"
#include "feature/dirauth/process_descs.h"
#include "feature/dirauth/voteflag.h"
#include "feature/dirparse/routerparse.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "lib/confmgt/confmgt.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"
#include "support/dirdocs/dirdocs_routerdesc.h"
#include "support/process_options.h"
#include "support/temp_dir.h"

namespace {

constexpr int kRelays = 7000;
constexpr int kJournalLines = 100000;

// This process as a v3 authority.
struct authority_env {
  // dir is declared before options, so the temporary directory already exists when its path is
  // passed here. Swapping the two members would use dir before it is constructed.
  authority_env() : options(install_bench_authority(dir.path().c_str())) {}
  temp_dir dir;
  or_options_t *options;
};

const authority_env &env() {
  // Built on the first call and kept for the life of the process. Each benchmark below calls env()
  // itself, so any of them can be run alone, and a change to the options stays in force for those
  // that run later.
  static const authority_env *e = new authority_env();
  return *e;
}

template <typename Fn>
double seconds_per_iteration(benchmark::State &state, Fn fn) {
  // One clock reading spans the whole loop, so fn is timed together with the small cost of the
  // loop itself.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    fn();
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  // The division waits for the loop to end, because only then is state.iterations() the number of
  // passes made.
  return spent.count() / double(state.iterations());
}

// The caller owns the result and must check it for null before using it.
routerinfo_t *parse(const std::string &text) {
  return router_parse_entry_from_string(text.c_str(), nullptr, 0, 0, nullptr,
                                        nullptr);
}

void BM_JudgeDescriptor(benchmark::State &state) {
  // Called only for its effect: the authority options must be in place before the descriptor is
  // parsed and judged.
  env();
  dirdocs_relay_keys keys;
  dirdocs_routerdesc_fields f;
  f.platform = "Vek 0.4.9.18 on Linux";
  f.published = time(nullptr) - 60;
  const std::string text = dirdocs_routerdesc(keys, f);
  routerinfo_t *ri = parse(text);
  if (!ri) {
    state.SkipWithError("the descriptor did not parse");
    return;
  }
  const double judge = seconds_per_iteration(state, [&] {
    // Both outputs are fresh on each pass, while ri is the same parsed descriptor throughout, so
    // no parsing time gets into the judging figure.
    const char *msg = nullptr;
    int valid = 0;
    benchmark::DoNotOptimize(
        authdir_wants_to_reject_router(ri, &msg, 0, &valid));
  });
  // The divisor is the mean of 50 rounds of parsing and freeing. Judging in 20 us against 100 us
  // for a round would give 0.2.
  state.counters["x_parse"] = judge / seconds_per(
                                          [&] {
                                            routerinfo_t *again = parse(text);
                                            routerinfo_free(again);
                                          },
                                          50);
  routerinfo_free(ri);
}
BENCHMARK(BM_JudgeDescriptor)->Unit(benchmark::kMicrosecond);

// A relay of the threshold population: never parsed, only its fields.
routerinfo_t *synthetic_relay(int i, time_t now) {
  auto *ri =
      static_cast<routerinfo_t *>(vek_malloc_zero(sizeof(routerinfo_t)));
  // Random digests keep the relays distinct; with the zeros of the fresh allocation they would all
  // share one identity.
  crypto_rand(ri->cache_info.identity_digest, DIGEST_LEN);
  crypto_rand(ri->cache_info.signed_descriptor_digest, DIGEST_LEN);
  ri->cache_info.published_on = now - 600;
  // The zeroed allocation leaves 0 here, which would read as the first position in a list; -1 is
  // no position at all.
  ri->cache_info.routerlist_index = -1;
  ri->cache_info.signed_descriptor_body = vek_strdup("router x\n");
  // Nine is the length of "router x\n" without its terminator, so the two lines must change
  // together.
  ri->cache_info.signed_descriptor_len = 9;
  ri->nickname = vek_strdup(("relay" + std::to_string(i)).c_str());
  ri->platform = vek_strdup("Vek 0.4.9.18 on Linux");
  // Each relay gets its own address. The offset carries into the third octet every 256 relays: i =
  // 6999 is 27 * 256 + 87, so that octet rises by 27 and the last one is 87.
  vek_addr_from_ipv4h(&ri->ipv4_addr, 0xC6336400u + uint32_t(i));
  ri->ipv4_orport = 9001;
  ri->uptime = 3600 + i;
  // Rate and capacity are equal, and no two relays share a value: they run from 10000 to 10000 +
  // 97 * 6999 = 688903.
  ri->bandwidthrate = ri->bandwidthcapacity = uint32_t(10000 + 97 * i);
  ri->cert_expiration_time = INT64_MAX;
  return ri;
}

void BM_Thresholds(benchmark::State &state) {
  const authority_env &e = env();
  const time_t now = time(nullptr);
  // Loaded as a cache would keep them, then judged as an authority.
  e.options->AuthoritativeDirectory = 0;
  std::vector<uint32_t> bandwidths;
  for (int i = 0; i < kRelays; ++i) {
    routerinfo_t *ri = synthetic_relay(i, now);
    // Read before ri is handed to the router list; the benchmark neither uses nor frees ri after
    // that.
    bandwidths.push_back(router_get_advertised_bandwidth_capped(ri) / 1000);
    const char *msg = nullptr;
    router_add_to_routerlist(ri, &msg, 1, 0);
  }
  e.options->AuthoritativeDirectory = 1;
  // No reachability test or vote has run on these relays, so their state is set by hand.
  for (node_t *node : smartlist_items<node_t>(nodelist_get_list()))
    node->is_running = node->is_valid = 1;
  const double compute = seconds_per_iteration(
      state, [] { dirserv_compute_performance_thresholds(nullptr); });
  // Each of the 50 rounds pays for copying the vector as well as sorting it.
  state.counters["x_sort"] = compute / seconds_per(
                                           [&] {
                                             std::vector<uint32_t> copy =
                                                 bandwidths;
                                             std::sort(copy.begin(),
                                                       copy.end());
                                             benchmark::DoNotOptimize(copy);
                                           },
                                           50);
  // The library may call this function several times while it settles on an iteration count.
  // Without emptying both lists, a second call would add 7000 new relays to the old ones and
  // measure 14000.
  routerlist_free_all();
  nodelist_free_all();
}
BENCHMARK(BM_Thresholds)->Unit(benchmark::kMillisecond);

void BM_ReplayJournal(benchmark::State &state) {
  const authority_env &e = env();
  std::string text = "\n@opened-at 2026-12-17 00:00:00\n";
  for (int i = 0; i < kJournalLines; ++i) {
    uint8_t rsa[20], ed[32];
    crypto_rand(reinterpret_cast<char *>(rsa), sizeof(rsa));
    crypto_rand(reinterpret_cast<char *>(ed), sizeof(ed));
    // Without padding, 20 bytes encode to 27 characters and 32 bytes to 43, so both fit with their
    // terminators. A journal line is then 27 + 1 + 43 + 1 = 72 bytes, about 7.2 MB in all.
    char a[32], b[48];
    base64_encode_nopad(a, sizeof(a), rsa, sizeof(rsa));
    base64_encode_nopad(b, sizeof(b), ed, sizeof(ed));
    text += std::string(a) + " " + b + "\n";
  }
  const std::string path = e.dir.put("key-pinning-journal", text);
  const double replay = seconds_per_iteration(state, [&] {
    keypin_load_journal(path.c_str());
    // Clearing makes every pass load into an empty table instead of meeting the keys of the pass
    // before. Its cost is part of the replay time.
    keypin_clear();
  });
  state.counters["x_read"] = replay / seconds_per(
                                          [&] {
                                            char *bytes = read_file_to_str(
                                                path.c_str(), READ_FILE_BINARY,
                                                nullptr);
                                            benchmark::DoNotOptimize(bytes);
                                            vek_free(bytes);
                                          },
                                          20);
}
BENCHMARK(BM_ReplayJournal)->Unit(benchmark::kMillisecond);

}  // namespace
