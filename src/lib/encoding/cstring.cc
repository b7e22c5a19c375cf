// Decoding C-style quoted strings.
#include "lib/encoding/cstring.h"

#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/compat_ctype.h"

namespace {

bool is_octal_digit(char c) {
  return c >= '0' && c <= '7';
}

// The byte a one-letter escape stands for, or -1 for any other letter.
int simple_escape_value(char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case '"':
    case '\'':
    case '\\':
      return c;
    default:
      return -1;
  }
}

// Finds the closing quote of the string opened at s, checking every escape
// on the way. NULL when there is none or an escape is unknown.
const char *find_closing_quote(const char *s) {
  const char *cp = s + 1;
  while (*cp != '"') {
    if (*cp == '\0' || *cp == '\n')
      return nullptr;
    if (*cp != '\\') {
      ++cp;
    } else if (cp[1] == 'x' || cp[1] == 'X') {
      if (!vek_isxdigit(cp[2]) || !vek_isxdigit(cp[3]))
        return nullptr;
      cp += 4;
    } else if (is_octal_digit(cp[1]) || simple_escape_value(cp[1]) >= 0) {
      cp += 2;
    } else {
      return nullptr;
    }
  }
  return cp;
}

// Decodes the escape at cp (a backslash) into *out and advances cp past
// it. False for an octal value above 255.
bool decode_escape(const char **cpp, char *out) {
  const char *cp = *cpp;
  if (int v = simple_escape_value(cp[1]); v >= 0) {
    *out = static_cast<char>(v);
    *cpp = cp + 2;
    return true;
  }
  if (cp[1] == 'x' || cp[1] == 'X') {
    // Both digits were checked by find_closing_quote.
    int n = base16_decode(out, 1, cp + 2, 2);
    vek_assert(n == 1);
    *cpp = cp + 4;
    return true;
  }
  int n = 0;
  cp += 1;
  for (int i = 0; i < 3 && is_octal_digit(*cp); ++i, ++cp)
    n = n * 8 + (*cp - '0');
  *cpp = cp;
  if (n > 255)
    return false;
  *out = static_cast<char>(n);
  return true;
}

}  // namespace

const char *unescape_string(const char *s, char **result, size_t *size_out) {
  if (s[0] != '"')
    return nullptr;
  const char *end = find_closing_quote(s);
  if (!end)
    return nullptr;
  char *buf = static_cast<char *>(vek_malloc(static_cast<size_t>(end - s) + 1));
  char *out = buf;
  for (const char *cp = s + 1; cp < end;) {
    if (*cp != '\\') {
      *out++ = *cp++;
    } else if (!decode_escape(&cp, out++)) {
      vek_free(buf);
      return nullptr;
    }
  }
  *out = '\0';
  if (size_out)
    *size_out = static_cast<size_t>(out - buf);
  *result = buf;
  return end + 1;
}
