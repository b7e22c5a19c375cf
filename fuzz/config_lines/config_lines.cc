// Configuration text (no "%include": harnesses read no files). Every line
// that parses must be written back the way saved configuration and state
// files write it (quoted when needed) to text that parses to the same key
// and value.

#include <cstring>
#include <string>

#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "lib/encoding/confline.h"
#include "lib/log/escape.h"
#include "lib/malloc/malloc.h"

namespace {

void check_written_form(const config_line_t *lines) {
  for (const config_line_t *line = lines; line; line = line->next) {
    fuzz_require(*line->key != '\0', "a line parsed with an empty key");
    char *quoted = config_line_needs_quoting(line->key, line->value) ? esc_for_log(line->value) : nullptr;
    const char *value = quoted ? quoted : line->value;
    const std::string text = std::string(line->key) + (*value ? " " : "") + value + "\n";
    vek_free(quoted);
    config_line_t *again = nullptr;
    fuzz_require(config_get_lines(text.c_str(), &again, 0) == 0, "a written line does not parse");
    fuzz_require(again && !again->next, "a written line parses to other than one line");
    fuzz_require(!strcmp(again->key, line->key) && !strcmp(again->value, line->value),
                 "a written line reads back differently");
    config_free_lines(again);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  const std::string text = input.text();
  const int extended = input.selector & 1;
  config_line_t *lines = nullptr;
  if (config_get_lines(text.c_str(), &lines, extended) < 0) {
    fuzz_require(lines == nullptr, "a failed parse left lines");
    return 0;
  }
  if (!extended)
    check_written_form(lines);
  config_free_lines(lines);
  return 0;
}
