// Our own vote over 100, 1000 and 7000 relays: building, writing and
// signing it (with its microdescriptors) against parsing the same text
// back, in one run (counter "x_parse": build time over parse time; flat
// across the sizes while the build stays linear in the relays).
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dirauth_bench.h"
#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/dirauth_options.h"
#include "feature/dirauth/dirvote_build.h"
#include "feature/dirparse/authcert_parse.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "lib/confmgt/confmgt.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/encoding/confline.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"
#include "support/authcert_maker.h"
#include "support/dirdocs/dirdocs_routerdesc.h"
#include "support/process_options.h"
#include "support/temp_dir.h"

namespace {

// Also the upper limit for load(), which indexes the descriptors without a range check of its own.
constexpr int kMostRelays = 7000;

// Descriptors of kMostRelays relays with fresh keys, made once.
const std::vector<std::string> &descriptors(time_t published) {
  // Only the first call's published time counts, as later calls return the same vector. All 7000
  // are made even when 100 are asked for, which happens in load(), before any clock starts.
  static const std::vector<std::string> all = [published] {
    std::vector<std::string> out;
    for (int i = 0; i < kMostRelays; ++i) {
      dirdocs_relay_keys keys;
      dirdocs_routerdesc_fields f;
      f.nickname = "relay" + std::to_string(i);
      f.platform = "Vek 0.4.9.18 on Linux";
      f.published = published;
      out.push_back(dirdocs_routerdesc(keys, f));
    }
    return out;
  }();
  return all;
}

// This process as a v3 authority; its router list holds the relays of the
// size last asked for.
struct authority_env {
  authority_env() {
    options = install_bench_authority(dir.path().c_str());
    // The options own this string on the heap, so the old one is released before it is replaced.
    vek_free(options->Nickname);
    options->Nickname = vek_strdup("bench");
    config_line_append(&options->Address, "Address", "198.51.100.7");
    now = time(nullptr);
    update_approx_time(now);
    // The temporary certificate text lives until the end of this statement, long enough for the
    // parser to read it. cert stays null if parsing fails, which BM_BuildVote checks.
    cert = authority_cert_parse_from_string(make_authcert(auth).c_str(), 0,
                                            nullptr);
  }
  // Replaces the router list with the first N relays; whether all loaded.
  bool load(int n) {
    // Repeated calls of a benchmark with the same size reuse the list and skip the parsing.
    if (n == loaded)
      return true;
    // Emptied first, or going from 100 relays to 1000 would load the new ones on top of the old.
    nodelist_free_all();
    routerlist_free_all();
    std::string all;
    for (int i = 0; i < n; ++i)
      all += descriptors(now - 600)[size_t(i)];
    // Holds the number accepted, not the number asked for. If 99 of 100 load, this returns false,
    // and the next load(100) tries again because 99 differs from 100.
    loaded = router_load_routers_from_string(all.c_str(), nullptr,
                                             SAVED_NOWHERE, nullptr, 0,
                                             nullptr);
    return loaded == n;
  }
  // Builds the vote object, then formats and signs it with the same key. An empty string means
  // that either step failed. The result is copied out so that the C string can be freed here, and
  // that copy is part of the build time.
  std::string build() const {
    own_vote_t *vote = dirserv_generate_networkstatus_vote_obj(
        options, auth.signing(), cert, now);
    char *text = vote ? format_networkstatus_vote(auth.signing(), vote)
                      : nullptr;
    own_vote_free(vote);
    std::string out = text ? text : "";
    vek_free(text);
    return out;
  }
  temp_dir dir;
  or_options_t *options = nullptr;
  test_authority auth;
  authority_cert_t *cert = nullptr;
  // Set once in the constructor, so every build uses the same time however long the run lasts.
  time_t now = 0;
  int loaded = 0;
};

authority_env &env() {
  static authority_env *e = new authority_env();
  return *e;
}

void parse_once(const std::string &text) {
  networkstatus_t *ns = networkstatus_parse_vote_from_string(
      text.data(), text.size(), nullptr, NS_TYPE_VOTE);
  benchmark::DoNotOptimize(ns);
  networkstatus_vote_free(ns);
}

void BM_BuildVote(benchmark::State &state) {
  authority_env &e = env();
  const int n = int(state.range(0));
  // Loading comes first and outside the timed part, since the first call also generates all the
  // keys and descriptors.
  if (!e.load(n) || !e.cert) {
    state.SkipWithError("the relays or the certificate did not load");
    return;
  }
  // This untimed build shows that a vote can be made and supplies the text for the parsing rounds.
  const std::string text = e.build();
  if (text.empty()) {
    state.SkipWithError("no vote was built");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    benchmark::DoNotOptimize(e.build());
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  const double per_build = spent.count() / double(state.iterations());
  state.counters["x_parse"] =
      per_build / seconds_per([&] { parse_once(text); }, 5);
  // A build of 0.7 s over 7000 relays gives 0.7 * 1e6 / 7000 = 100 us per relay.
  state.counters["us_per_relay"] = per_build * 1e6 / n;
  state.counters["vote_bytes"] = double(text.size());
}
BENCHMARK(BM_BuildVote)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(kMostRelays)
    ->Unit(benchmark::kMillisecond);

void BM_ParseVote(benchmark::State &state) {
  authority_env &e = env();
  if (!e.load(int(state.range(0)))) {
    state.SkipWithError("the relays did not load");
    return;
  }
  const std::string text = e.build();
  for (auto _ : state)
    parse_once(text);
  // Set after the loop, when the iteration count is final; the library turns the total into a
  // rate.
  state.SetBytesProcessed(int64_t(state.iterations()) *
                          int64_t(text.size()));
}
BENCHMARK(BM_ParseVote)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(kMostRelays)
    ->Unit(benchmark::kMillisecond);

}  // namespace
