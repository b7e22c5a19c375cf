// The tokenizer on a consensus-shaped text (7000 entries, each with a
// base64 object), entry by entry into a cleared arena, against one memchr
// line scan of the same bytes. Counters: arena bytes per input byte.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "feature/dirparse/tokenizer.h"
#include "lib/log/log.h"
#include "lib/memarea/memarea.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Times the tokenizer on one generated text and, as a lower bound, a bare search for line ends in
// the same text. corpus() builds the text once and notes where each entry lies, so the tokenizer
// can be given one entry at a time. Tokens live in an arena that is emptied after each entry, so
// its use follows the size of one entry and not that of the text.
constexpr int kEntries = 7000;

// Entry keywords borrow identifiers; only the rules matter here.
const token_rule_t entry_table[] = {
    {"r", K_ACCEPT, 8, UNLIMITED, false, NO_OBJ, 1, 1, AT_START, false},
    {"s", K_REJECT, 0, UNLIMITED, false, NO_OBJ, 0, 1, AT_ANYWHERE, false},
    {"v", K_ACCEPT6, 1, 1, true, NO_OBJ, 0, 1, AT_ANYWHERE, false},
    {"w", K_REJECT6, 1, UNLIMITED, false, NO_OBJ, 0, 1, AT_ANYWHERE, false},
    {"p", K_OPT, 2, 2, false, NO_OBJ, 0, 1, AT_ANYWHERE, false},
    {"id", EOF_, 1, 1, false, NEED_OBJ, 0, 1, AT_END, false},
    END_OF_TABLE,
};

// Entries are kept as offsets and not as pointers, because the text may be reallocated while it
// grows.
struct corpus_t {
  std::string text;
  std::vector<std::pair<size_t, size_t>> entries;  // offset, length
};

const corpus_t &corpus() {
  static const corpus_t c = [] {
    corpus_t out;
    const std::string obj =
        "-----BEGIN ED25519 CERT-----\n"
        "AQQABp/cAT7aYvAb3dHsSw3mLtkjU5R5yoazAnWBgAoQ4bO8spPoAQAgBADP7xMh\n"
        "rDMBVyhxzDwaf3cO9EA2QMh3XNE4mNmV4SqIXgDlbY/t4JKKn4iBhAp9zCsuVvTH\n"
        "-----END ED25519 CERT-----\n";
    // Each entry meets entry_table: "r" comes first with exactly eight arguments, and "id" comes
    // last with its object. The remainder keeps the last address octet valid; entry 6999 gets 249.
    for (int i = 0; i < kEntries; ++i) {
      const size_t start = out.text.size();
      out.text += "r relay" + std::to_string(i) +
                  " AAoQ1DAR6kkoo19hBAX5K0QztNw aGFzaGhhc2hoYXNoaGFzaA "
                  "2026-12-16 09:12:44 192.0.2." +
                  std::to_string(i % 250) + " 9001 0\n";
      out.text += "s Fast Guard Running Stable V2Dir Valid\n";
      out.text += "v Vek 0.4.9.18\n";
      out.text += "w Bandwidth=" + std::to_string(1000 + i) + "\n";
      out.text += "p accept 80,443\n";
      out.text += "id ed25519\n" + obj;
      out.entries.emplace_back(start, out.text.size() - start);
    }
    return out;
  }();
  return c;
}

void BM_tokenize_entries(benchmark::State &state) {
  init_logging(1);
  const corpus_t &c = corpus();
  memarea_t *area = memarea_new();
  smartlist_t *tokens = smartlist_new();
  size_t most_used = 0;
  for (auto _ : state) {
    for (const auto &[off, len] : c.entries) {
      const char *s = c.text.data() + off;
      if (tokenize_string(area, s, s + len, tokens, entry_table, 0) < 0)
        state.SkipWithError("tokenizing failed");
      // The order matters: tokens are cleared while the arena that holds them is still intact, and
      // its use is read before memarea_clear() resets it. The list and the arena are then reused
      // for the next entry.
      tokens_clear_all(tokens);
      smartlist_clear(tokens);
      size_t allocated = 0, used = 0;
      memarea_get_stats(area, &allocated, &used);
      most_used = std::max(most_used, used);
      memarea_clear(area);
    }
  }
  smartlist_free(tokens);
  memarea_drop_all(area);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.text.size()));
  // The largest use by a single entry over the length of entry 0. Entries differ by at most five
  // bytes, from the digits of the relay number and the address, so entry 0 can stand for them all.
  state.counters["arena_bytes_per_input_byte"] =
      double(most_used) / double(c.entries[0].second);
}
BENCHMARK(BM_tokenize_entries)->Unit(benchmark::kMillisecond);

// The floor: finding every line end of the same text.
void BM_memchr_line_scan(benchmark::State &state) {
  const corpus_t &c = corpus();
  for (auto _ : state) {
    size_t lines = 0;
    const char *p = c.text.data(), *end = p + c.text.size();
    // Each entry has ten lines, so a pass counts 70000. The text ends in a newline, so the last
    // search covers zero bytes and returns null.
    while (const void *nl = memchr(p, '\n', size_t(end - p))) {
      ++lines;
      p = static_cast<const char *>(nl) + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.text.size()));
}
BENCHMARK(BM_memchr_line_scan)->Unit(benchmark::kMillisecond);

}  // namespace
