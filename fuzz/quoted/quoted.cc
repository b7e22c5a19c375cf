// Quoted strings: the control protocol's ("..." where a backslash keeps the
// next character) and C-style ones. A C-style string must survive being
// escaped again and unescaped, NUL bytes included.

#include <cstring>

#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "lib/encoding/cstring.h"
#include "lib/encoding/qstring.h"
#include "lib/log/escape.h"
#include "lib/malloc/malloc.h"

namespace {

// The decoder is given a pointer and a length, so NUL bytes inside the text reach it. A null
// return means refusal, and the run ends there.
void fuzz_qstring(const std::string &text) {
  char *out = nullptr;
  size_t out_len = 0;
  const char *end = decode_qstring(text.data(), text.size(), &out, &out_len);
  if (!end)
    return;
  fuzz_require(end > text.data() && end <= text.data() + text.size(),
               "the end of a quoted string is outside the input");
  // The bound is strict because the quotes take input bytes but give no output: the four bytes
  // "ab" decode to two.
  fuzz_require(out_len < text.size(), "decoded longer than its input");
  vek_free(out);
}

void fuzz_cstring(const std::string &text) {
  if (text.empty() || text[0] != '"')
    return;
  char *out = nullptr;
  size_t out_len = 0;
  // Only the text up to its first raw NUL is seen here, so NUL bytes in the result have to come
  // from escapes.
  if (!unescape_string(text.c_str(), &out, &out_len))
    return;
  // The length goes along because the decoded bytes may contain NULs, where a plain C string would
  // end early.
  char *escaped_again = esc_for_log_len(out, out_len);
  char *again = nullptr;
  size_t again_len = 0;
  fuzz_require(unescape_string(escaped_again, &again, &again_len) != nullptr,
               "an escaped string does not unescape");
  // Lengths are compared first, which keeps memcmp inside both buffers.
  fuzz_require(again_len == out_len && !std::memcmp(again, out, out_len),
               "an escaped string unescapes differently");
  vek_free(again);
  vek_free(escaped_again);
  vek_free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  if (input.selector & 1)
    fuzz_cstring(input.text());
  else
    fuzz_qstring(input.text());
  return 0;
}
