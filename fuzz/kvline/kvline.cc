// Key-value lines under every meaningful set of flags. A line that parses
// and can be encoded must encode to text that parses to the same lines.

#include <array>

#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/kvline.h"
#include "lib/malloc/malloc.h"

namespace {

// OMIT_KEYS and OMIT_VALS exclude each other; QSTRING only parses.
constexpr std::array<unsigned, 8> flag_sets = {
    0,
    KVLINE_QUOTED,
    KVLINE_OMIT_KEYS,
    KVLINE_OMIT_VALS,
    KVLINE_QUOTED | KVLINE_OMIT_KEYS,
    KVLINE_QUOTED | KVLINE_OMIT_VALS,
    KVLINE_QUOTED | KVLINE_QSTRING,
    KVLINE_QUOTED | KVLINE_QSTRING | KVLINE_OMIT_KEYS,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  const std::string text = input.text();
  const unsigned flags = flag_sets[input.selector % flag_sets.size()];
  config_line_t *lines = kvline_parse(text.c_str(), flags);
  if (!lines)
    return 0;
  if (!(flags & KVLINE_QSTRING)) {
    if (char *encoded = kvline_encode(lines, flags)) {
      config_line_t *again = kvline_parse(encoded, flags);
      fuzz_require(again != nullptr, "an encoded line does not parse");
      fuzz_require(config_lines_eq(lines, again), "an encoded line reads back differently");
      config_free_lines(again);
      vek_free(encoded);
    }
  }
  config_free_lines(lines);
  return 0;
}
