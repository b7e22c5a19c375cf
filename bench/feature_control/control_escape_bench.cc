// write_escaped_data and read_escaped_data over 2 MB of consensus-like
// text (LF line ends, as a document kept in memory has them), each against
// memcpy of the same bytes in the same run (counter "x_memcpy": escaping
// time over copy time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "feature/control/control_proto.h"
#include "lib/malloc/malloc.h"

namespace {

// Times escaping and unescaping of a generated text and sets each against a plain copy of the same
// input. consensus_text() builds the text once. Each benchmark times its whole loop and passes the
// total to report(), which measures the copy afterwards and stores the ratio.
constexpr size_t kTextBytes = 2 << 20;

// Router entries in the shape of a consensus, until 2 MB.
const std::string &consensus_text() {
  static const std::string text = [] {
    std::string t = "network-status-version 3 microdesc\nvote-status consensus\n";
    char entry[512];
    // Stops at the first entry that reaches 2097152 bytes, so the text runs over by less than one
    // entry plus the footer. Fields come from i, so the entries differ: i = 258 gives address
    // 10.0.1.2. The unsigned product wraps, and %08X keeps its width fixed.
    for (unsigned i = 0; t.size() < kTextBytes; ++i) {
      snprintf(entry, sizeof(entry),
               "r relay%u AAAAAAAAAAAAAAAAAAAAAAA%05u 2026-12-17 01:%02u:%02u "
               "10.%u.%u.%u 9001 0\n"
               "a [2001:db8::%x]:9001\n"
               "m %08X%08XSHA256DIGESTOFTHEMICRODESCRIPTORX\n"
               "s Fast Guard HSDir Running Stable V2Dir Valid\n"
               "v Vek 0.4.9.18\n"
               "pr Conflux=1 Cons=1-2 Desc=1-2 DirCache=2 FlowCtrl=1-2 "
               "HSDir=2 HSIntro=4-5 HSRend=1-2 Link=1-5 LinkAuth=1,3 "
               "Microdesc=1-2 Padding=2 Relay=1-4\n"
               "w Bandwidth=%u\n",
               i, i % 100000, i % 60, (i / 60) % 60, i >> 16 & 255,
               i >> 8 & 255, i & 255, i, i * 2654435761u, i ^ 0x5bd1e995,
               1000 + i % 50000);
      t += entry;
    }
    t += "directory-footer\n.\n";  // a dot line, as the escaping meets them
    return t;
  }();
  return text;
}

// Mean wall time of FN over 20 calls.
template <class Fn>
double seconds_per_call(Fn &&fn) {
  constexpr int kRounds = 20;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i)
    fn();
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  return spent.count() / kRounds;
}

double memcpy_seconds(const std::string &text) {
  // The vector zeroes its memory here, before the clock starts, so the copies do not pay for first
  // use of the pages.
  std::vector<char> out(text.size() * 2);
  return seconds_per_call([&] {
    memcpy(out.data(), text.data(), text.size());
    // Together these two make the compiler treat each copy as observed. Without them it could drop
    // copies whose result is never read.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  });
}

void report(benchmark::State &state, double started_seconds,
            const std::string &text) {
  // For example, 0.2 s over 50 iterations is 4 ms per call; with a copy of 1 ms, x_memcpy is 4.
  const double per_call = started_seconds / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["x_memcpy"] = per_call / memcpy_seconds(text);
}

void BM_WriteEscapedData(benchmark::State &state) {
  const std::string &text = consensus_text();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Each call hands back a new block, so allocating and freeing it are part of the measured
    // cost.
    char *out = nullptr;
    benchmark::DoNotOptimize(write_escaped_data(text.data(), text.size(), &out));
    vek_free(out);
  }
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  report(state, spent.count(), text);
}
BENCHMARK(BM_WriteEscapedData)->Unit(benchmark::kMillisecond);

void BM_ReadEscapedData(benchmark::State &state) {
  char *block = nullptr;
  const size_t len =
      write_escaped_data(consensus_text().data(), consensus_text().size(), &block);
  // The last three bytes are the closing dot line with its CRLF, which is not part of the data.
  // The copy also lets the block be freed before timing starts.
  const std::string escaped(block, len - 3);  // the body, as a command has it
  vek_free(block);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    char *out = nullptr;
    benchmark::DoNotOptimize(read_escaped_data(escaped.data(), escaped.size(), &out));
    vek_free(out);
  }
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  // The ratio and the byte rate use the escaped text, since that is the input read here.
  report(state, spent.count(), escaped);
}
BENCHMARK(BM_ReadEscapedData)->Unit(benchmark::kMillisecond);

// The plain copy as a time of its own, into a buffer allocated once outside the loop.
void BM_Memcpy(benchmark::State &state) {
  const std::string &text = consensus_text();
  std::vector<char> out(text.size());
  for (auto _ : state) {
    memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace
