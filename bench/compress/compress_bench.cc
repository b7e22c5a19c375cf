// One-shot compression of a 2 MiB directory-like text at each level, beside
// the raw library call with the same parameters. Throughput is input bytes
// per second.
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "lib/compress/compress.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Something like a consensus: router lines with addresses, flags, numbers.
const std::string &document() {
  // Built on first use and shared by both benchmarks, so they compress identical text.
  static const std::string doc = [] {
    std::string out;
    uint32_t x = 2166136261u;
    const char *flags[] = {"Fast Running Valid", "Exit Fast Guard Running",
                           "Fast HSDir Running Stable V2Dir Valid"};
    while (out.size() < (2u << 20)) {
      // Unsigned arithmetic wraps modulo 2^32 and the seed is fixed, so every run generates the
      // same text.
      x = x * 16777619u + 7u;
      out += "r node" + std::to_string(x % 100000) + " AAAA" +
             std::to_string(x) + " 2026-12-16 04:00:00 10." +
             std::to_string(x % 256) + "." + std::to_string((x >> 8) % 256) +
             ".1 9001 0\ns " + flags[x % 3] + "\nw Bandwidth=" +
             std::to_string(x % 50000) + "\n";
    }
    // The last record can overshoot the limit; the cut leaves exactly 2,097,152 bytes, possibly
    // ending in mid-line.
    out.resize(2u << 20);
    return out;
  }();
  return doc;
}

void BM_vek_compress(benchmark::State &state) {
  auto method = compress_method_t(state.range(0));
  auto level = compression_level_t(state.range(1));
  const std::string &doc = document();
  for (auto _ : state) {
    char *out = nullptr;
    size_t out_len = 0;
    int r = vek_compress_impl(true, &out, &out_len, doc.data(), doc.size(),
                              method, level, 1, LOG_WARN);
    if (r < 0)
      state.SkipWithError("vek_compress_impl failed");
    benchmark::DoNotOptimize(out);
    // Freed on every pass, inside the timed loop, so the cost of releasing the output counts
    // towards the result.
    vek_free(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

// The raw calls, with the parameters the back ends use for each level.
size_t raw_zlib(const std::string &doc, std::vector<uint8_t> &out,
                compression_level_t level) {
  // Indexed by the numeric level, which must stay within 0 to 3. Z_BEST_COMPRESSION applies
  // throughout; only the window and memory shrink. Index 2, for example, gives 13 window bits, an
  // 8 KiB window, and memory level 7.
  static const int wbits[] = {15, 15, 13, 11}, memlevel[] = {9, 8, 7, 6};
  // Zeroing leaves zalloc, zfree and opaque null, which makes deflateInit2 use zlib's default
  // allocator.
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, wbits[level],
               memlevel[level], Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(doc.data()));
  zs.avail_in = uInt(doc.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  // A single Z_FINISH call returns Z_STREAM_END only if the whole stream fitted in out; anything
  // else becomes 0, which BM_raw_library reports as a failure.
  size_t n = deflate(&zs, Z_FINISH) == Z_STREAM_END ? zs.total_out : 0;
  deflateEnd(&zs);
  return n;
}

size_t raw_lzma(const std::string &doc, std::vector<uint8_t> &out,
                compression_level_t level) {
  static const uint32_t presets[] = {6, 6, 4, 2};
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, presets[level]);
  lzma_stream ls = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&ls, &opt) != LZMA_OK)
    return 0;
  ls.next_in = reinterpret_cast<const uint8_t *>(doc.data());
  ls.avail_in = doc.size();
  ls.next_out = out.data();
  ls.avail_out = out.size();
  size_t n = lzma_code(&ls, LZMA_FINISH) == LZMA_STREAM_END ? ls.total_out : 0;
  lzma_end(&ls);
  return n;
}

size_t raw_zstd(const std::string &doc, std::vector<uint8_t> &out,
                compression_level_t level) {
  static const int levels[] = {9, 9, 3, 1};
  size_t n = ZSTD_compress(out.data(), out.size(), doc.data(), doc.size(),
                           levels[level]);
  // ZSTD_compress returns a size or an error code in the same size_t, so n must be tested before
  // it counts as a length.
  return ZSTD_isError(n) ? 0 : n;
}

void BM_raw_library(benchmark::State &state) {
  auto method = compress_method_t(state.range(0));
  auto level = compression_level_t(state.range(1));
  const std::string &doc = document();
  // Allocated once, outside the timed loop, with 64 KiB to spare in case the output outgrows the
  // input.
  std::vector<uint8_t> out(doc.size() + (1u << 16));
  for (auto _ : state) {
    size_t n = method == ZLIB_METHOD   ? raw_zlib(doc, out, level)
               : method == LZMA_METHOD ? raw_lzma(doc, out, level)
                                       : raw_zstd(doc, out, level);
    if (n == 0)
      state.SkipWithError("library call failed");
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void levels(benchmark::internal::Benchmark *b) {
  b->ArgNames({"method", "level"});
  // The argument order must match range(0) and range(1) in both benchmarks. Any method added here
  // would fall through to raw_zstd in BM_raw_library unless that gets its own branch.
  for (int method : {ZLIB_METHOD, LZMA_METHOD, ZSTD_METHOD}) {
    for (int level = BEST_COMPRESSION; level <= LOW_COMPRESSION; ++level)
      b->Args({method, level});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_vek_compress)->Apply(levels);
BENCHMARK(BM_raw_library)->Apply(levels);

}  // namespace
