// The microdescriptor parser on 7000 generated microdescriptors, and the
// reload of a 7000-entry "cached-microdescs", each against raw primitives
// over the same bytes in the same run: counter "x_memchr" is parse time
// over one memchr pass for newlines, "x_sha256" parse (or reload) time over
// one SHA-256 of the text.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "feature/dirparse/microdesc_parse.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_st.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "support/dirdocs/dirdocs_microdesc.h"
#include "support/scoped_options.h"
#include "support/siphash_key.h"
#include "support/temp_dir.h"

namespace {

constexpr size_t kCount = 7000;
constexpr time_t kNow = 1797328800;

const std::string &microdescs_text() {
  // Generated on the first call and kept, so repeated runs parse identical bytes and do not pay
  // for making them again.
  static const std::string text =
      dirdocs_microdescs(dirdocs_make_keyed_relays(kCount, 1, kNow, false));
  return text;
}

template <typename Fn>
double seconds_per_run(Fn fn, int rounds) {
  // The clock covers all rounds together and the mean is returned, which evens out single slow
  // rounds.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i)
    fn();
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  return spent.count() / rounds;
}

double memchr_seconds(const std::string &text) {
  return seconds_per_run(
      [&] {
        size_t lines = 0;
        const char *s = text.data(), *eos = s + text.size();
        // After each hit s must step past the newline, or memchr would find the same one forever.
        // For "a\nb\n" it stops at offsets 1 and 3, then searches zero bytes from offset 4, gets
        // null and leaves lines at 2.
        while ((s = static_cast<const char *>(memchr(s, '\n', size_t(eos - s)))))
          ++lines, ++s;
        // Without a use of the count, the compiler could drop the whole scan.
        benchmark::DoNotOptimize(lines);
      },
      50);
}

double sha256_seconds(const std::string &text) {
  return seconds_per_run(
      [&] {
        char out[DIGEST256_LEN];
        crypto_digest256(out, text.data(), text.size(), DIGEST_SHA256);
        benchmark::DoNotOptimize(out);
      },
      50);
}

// The entries are freed one by one before the list that holds their pointers.
void free_all(smartlist_t *mds) {
  for (microdesc_t *md : smartlist_items<microdesc_t>(mds))
    microdesc_free_(md);
  smartlist_free(mds);
}

void BM_ParseMicrodescs(benchmark::State &state) {
  test_install_siphash_key();
  const std::string &text = microdescs_text();
  const double memchr_s = memchr_seconds(text);
  const double sha_s = sha256_seconds(text);
  double total = 0;
  for (auto _ : state) {
    // Timed by hand within each pass, so that checking the count and freeing the entries stay out
    // of both ratios. The library's own time column still includes them.
    const auto start = std::chrono::steady_clock::now();
    smartlist_t *mds = microdescs_parse_from_string(
        text.data(), text.data() + text.size(), 0, SAVED_NOWHERE, nullptr);
    const std::chrono::duration<double> spent =
        std::chrono::steady_clock::now() - start;
    total += spent.count();
    // A parser that dropped entries would look faster, so a short list marks the run as failed.
    if (smartlist_len(mds) != int(kCount))
      state.SkipWithError("the generated microdescriptors did not parse");
    free_all(mds);
  }
  const double per_parse = total / double(state.iterations());
  state.counters["x_memchr"] = per_parse / memchr_s;
  state.counters["x_sha256"] = per_parse / sha_s;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ParseMicrodescs)->Unit(benchmark::kMillisecond);

void BM_ReloadCacheFile(benchmark::State &state) {
  test_install_siphash_key();
  // Declared before options and so destroyed after it: the directory is still there while the
  // options are being undone.
  temp_dir dir;
  scoped_options options(dir.path().c_str());
  const std::string text = dirdocs_microdesc_cache(
      dirdocs_make_keyed_relays(kCount, 2, kNow, false), kNow);
  // The file has to be in place under this name before the first reload, which is given only the
  // cache and no path.
  dir.put("cached-microdescs", text);
  const double sha_s = sha256_seconds(text);
  microdesc_cache_t *cache = get_microdesc_cache();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The same cache is used throughout, so from the second pass on the reload starts from what
    // the previous one left.
    microdesc_cache_reload(cache);
    const std::chrono::duration<double> spent =
        std::chrono::steady_clock::now() - start;
    total += spent.count();
  }
  // Divides twice, from left to right: 0.9 s over 30 passes is 30 ms, and against a 10 ms hash the
  // counter reads 3.
  state.counters["x_sha256"] = total / double(state.iterations()) / sha_s;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  // Drops the global cache while the options and directory still exist, so the next run starts
  // with a new one.
  microdesc_free_all();
}
BENCHMARK(BM_ReloadCacheFile)->Unit(benchmark::kMillisecond);

}  // namespace
