// Building the relay's own descriptor and a 40 KB extra-info document
// (router_build_fresh_descriptor: gathering, writing, both documents'
// signatures, parsing both back) beside its floor: the same two RSA-1024
// and two Ed25519 signatures alone plus parsing the same two texts.
#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/config/or_options_st.h"
#include "feature/dirparse/routerparse.h"
#include "feature/nodelist/extrainfo.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "support/own_descriptor_env.h"
#include "support/scoped_options.h"

namespace {

// A relay whose extra-info document carries about 40 KB of statistics.
struct relay_t {
  scoped_options options;
  // An optional, so that the environment is constructed only by emplace() in the constructor body,
  // after logging and crypto are initialised.
  std::optional<own_descriptor_env> env;
  std::string descriptor, extrainfo;

  relay_t() {
    init_logging(1);
    crypto_early_init();
    env.emplace();
    or_options_t *o = env->options();
    // The three statistics options and the files below must be in place before build(), because
    // the texts are taken from the environment right after it.
    o->DirReqStatistics_ = 1;
    o->EntryStatistics = 1;
    o->CellStatistics = 1;
    const std::filesystem::path stats =
        std::filesystem::path(env->dir().sub("data")) / "stats";
    std::filesystem::create_directories(stats);
    char when[ISO_TIME_LEN + 1];
    format_iso_time(when, time(nullptr));
    // The token is kept apart from the file name since they do not always match: buffer-stats
    // opens with cell-stats-end.
    const struct {
      const char *file, *token;
    } files[] = {{"dirreq-stats", "dirreq-stats-end"},
                 {"entry-stats", "entry-stats-end"},
                 {"buffer-stats", "cell-stats-end"}};
    for (const auto &f : files) {
      // The stream is scoped to the loop body, so each file is flushed and closed before build()
      // runs.
      std::ofstream out(stats / f.file);
      out << f.token << " " << when << " (86400 s)\n";
      // A filler line is 13 + 57 + 1 = 71 bytes, so 190 of them give 13490 bytes per file and
      // 40470 over the three files, just above the 40000 that the build benchmark demands.
      for (int i = 0; i < 190; ++i)
        out << "stats-filler " << std::string(57, 'x') << "\n";
    }
    env->build();
    descriptor = env->descriptor();
    extrainfo = env->extrainfo();
  }
};

// Built on the first call and shared by both benchmarks, so they work on the same keys and texts.
// The object is never deleted, so no destructor runs at exit.
relay_t &relay() {
  static relay_t *r = new relay_t;
  return *r;
}

void BM_router_build_fresh_descriptor(benchmark::State &state) {
  relay_t &r = relay();
  // A shorter document would mean the filler did not reach the extra-info text, and the timing
  // would then describe a smaller job than the one named.
  if (r.extrainfo.size() < 40000) {
    state.SkipWithError("the extra-info document is not 40 KB");
    return;
  }
  for (auto _ : state) {
    routerinfo_t *ri = nullptr;
    extrainfo_t *ei = nullptr;
    // A missing extra-info document counts as failure even when the call itself succeeds, since
    // the figure is meant to cover both documents.
    if (router_build_fresh_descriptor(&ri, &ei) < 0 || !ei) {
      state.SkipWithError("build failed");
      break;
    }
    // Freeing is inside the timed loop here and in the floor benchmark, so it weighs on both
    // figures alike.
    routerinfo_free(ri);
    extrainfo_free(ei);
  }
}
BENCHMARK(BM_router_build_fresh_descriptor);

// Two RSA-1024 and two Ed25519 signatures over the texts' digests, and
// parsing the two texts.
void BM_signatures_and_parses(benchmark::State &state) {
  relay_t &r = relay();
  crypto_pk_t *identity = get_server_identity_key();
  const ed25519_keypair_t *signing = get_master_signing_keypair();
  // An RSA-1024 signature is 1024 / 8 = 128 bytes.
  char sig[128];
  for (auto _ : state) {
    // Each pass makes one Ed25519 and one RSA signature, so the two documents give two of each.
    for (const std::string *doc : {&r.descriptor, &r.extrainfo}) {
      char digest[DIGEST256_LEN];
      // One hash per document serves both signatures: Ed25519 signs the whole digest, RSA only its
      // first DIGEST_LEN bytes.
      crypto_digest256(digest, doc->data(), doc->size(), DIGEST_SHA256);
      ed25519_signature_t ed;
      ed25519_sign(&ed, reinterpret_cast<const uint8_t *>(digest),
                   sizeof(digest), signing);
      benchmark::DoNotOptimize(crypto_pk_private_sign(
          identity, sig, sizeof(sig), digest, DIGEST_LEN));
    }
    routerinfo_t *ri = router_parse_entry_from_string(
        r.descriptor.c_str(), nullptr, 1, 0, nullptr, nullptr);
    extrainfo_t *ei = extrainfo_parse_entry_from_string(
        r.extrainfo.c_str(), nullptr, 1, nullptr, nullptr);
    if (!ri || !ei) {
      state.SkipWithError("the texts do not parse");
      break;
    }
    routerinfo_free(ri);
    extrainfo_free(ei);
  }
}
BENCHMARK(BM_signatures_and_parses);

}  // namespace

BENCHMARK_MAIN();
