// UTF-8 validation as RFC 3629 defines it.
#include <cstdint>

#include "lib/err/vekerr.h"
#include "lib/string/util_string.h"

namespace {

// Length of the sequence that LEAD starts, or 0 for a byte that cannot
// start one.
int sequence_length(uint8_t lead) {
  if (lead < 0x80)
    return 1;
  if ((lead & 0xe0) == 0xc0)
    return 2;
  if ((lead & 0xf0) == 0xe0)
    return 3;
  if ((lead & 0xf8) == 0xf0)
    return 4;
  return 0;
}

// Decodes the N-byte sequence at P (N already known to fit); false when a
// continuation byte is wrong, the form is overlong, or the code point is a
// surrogate or above U+10FFFF.
bool valid_sequence(const uint8_t *p, int n) {
  static constexpr uint32_t lead_mask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  static constexpr uint32_t min_for_length[] = {0, 0, 0x80, 0x800, 0x10000};
  uint32_t cp = p[0] & lead_mask[n];
  for (int i = 1; i < n; ++i) {
    if ((p[i] & 0xc0) != 0x80)
      return false;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  if (cp < min_for_length[n])
    return false;
  if (cp >= 0xd800 && cp <= 0xdfff)
    return false;
  return cp <= 0x10ffff;
}

}  // namespace

int string_is_utf8(const char *str, size_t len) {
  if (!str) {
    if (len == 0)
      return 1;
    vek_log_err_sigsafe(
        "BUG: string_is_utf8() called with NULL str but non-zero len.",
        nullptr);
    return 0;
  }
  const auto *p = reinterpret_cast<const uint8_t *>(str);
  size_t i = 0;
  while (i < len) {
    int n = sequence_length(p[i]);
    if (n == 0 || static_cast<size_t>(n) > len - i)
      return 0;
    if (n > 1 && !valid_sequence(p + i, n))
      return 0;
    i += static_cast<size_t>(n);
  }
  return 1;
}

int string_is_utf8_no_bom(const char *str, size_t len) {
  if (str && len >= 3) {
    const auto *p = reinterpret_cast<const uint8_t *>(str);
    bool bom = p[0] == 0xef && p[1] == 0xbb && p[2] == 0xbf;
    bool noncharacter = p[0] == 0xef && p[1] == 0xbf && p[2] == 0xbe;
    if (bom || noncharacter)
      return 0;
  }
  return string_is_utf8(str, len);
}
