// Decoding control-protocol quoted strings.
#include "lib/encoding/qstring.h"

#include <string_view>

#include "lib/malloc/malloc.h"

// Works in two passes: the first finds the closing quote, the second copies without the protecting
// backslashes, so a failed call allocates nothing and leaves the outputs untouched.
const char *decode_qstring(const char *start, size_t in_len_max, char **out,
                           size_t *out_len) {
  if (in_len_max < 2 || start[0] != '"')
    return nullptr;
  std::string_view in(start + 1, in_len_max - 1);
  size_t close = 0;
  while (close < in.size() && in[close] != '"') {
    // A backslash protects the next byte, which must exist.
    close += in[close] == '\\' ? 2 : 1;
  }
  if (close >= in.size())
    return nullptr;
  char *buf = static_cast<char *>(vek_malloc(close + 1));
  size_t n = 0;
  for (size_t i = 0; i < close; ++i) {
    if (in[i] == '\\')
      ++i;
    buf[n++] = in[i];
  }
  buf[n] = '\0';
  *out = buf;
  *out_len = n;
  return in.data() + close + 1;
}
