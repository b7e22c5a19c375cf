// Escaping untrusted text for log lines.
#include "lib/log/escape.h"

#include <cstring>

#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/printf.h"

namespace {

// Bytes that are written with a backslash before them.
bool is_backslashed(char c) { return c == '\\' || c == '"' || c == '\''; }

// The escape letter of a control character that has one, else 0.
char escape_letter(char c) {
  switch (c) {
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

size_t escaped_size(const char *s, size_t n) {
  size_t len = 3;  // two quotes and the NUL
  for (const char *cp = s; cp != s + n; ++cp) {
    if (is_backslashed(*cp) || escape_letter(*cp))
      len += 2;
    else if (vek_isprint(*cp))
      len += 1;
    else
      len += 4;
  }
  return len;
}

// The escaped copy of a slot; freed when its thread ends.
struct escape_slot {
  char *text = nullptr;
  ~escape_slot() { vek_free(text); }
};
thread_local escape_slot thread_slot;

}  // namespace

char *esc_for_log(const char *s) {
  if (!s)
    return vek_strdup("(null)");
  return esc_for_log_len(s, strlen(s));
}

// Every one of the LEN bytes is written, a NUL among them as \000.
char *esc_for_log_len(const char *s, size_t n) {
  const size_t len = escaped_size(s, n);
  auto *result = static_cast<char *>(vek_malloc(len));
  char *out = result;
  *out++ = '"';
  for (const char *cp = s; cp != s + n; ++cp) {
    vek_assert(static_cast<size_t>(out - result) < len - 2);
    if (is_backslashed(*cp)) {
      *out++ = '\\';
      *out++ = *cp;
    } else if (char letter = escape_letter(*cp)) {
      *out++ = '\\';
      *out++ = letter;
    } else if (vek_isprint(*cp)) {
      *out++ = *cp;
    } else {
      vek_assert(static_cast<size_t>(out - result) + 4 <= len - 2);
      vek_snprintf(out, 5, "\\%03o", static_cast<unsigned>(
                                          static_cast<unsigned char>(*cp)));
      out += 4;
    }
  }
  vek_assert(static_cast<size_t>(out - result) == len - 2);
  *out++ = '"';
  *out = '\0';
  return result;
}

const char *escaped(const char *s) {
  vek_free(thread_slot.text);
  if (s)
    thread_slot.text = esc_for_log(s);
  return thread_slot.text;
}
