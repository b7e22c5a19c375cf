// Formatted output on top of the platform's vsnprintf/vasprintf.
#include "lib/string/printf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/err/vekerr.h"
#include "lib/malloc/malloc.h"

int vek_snprintf(char *buf, size_t size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = vek_vsnprintf(buf, size, format, ap);
  va_end(ap);
  return r;
}

int vek_vsnprintf(char *buf, size_t size, const char *format, va_list args) {
  if (size == 0 || size > SIZE_T_CEILING)
    return -1;
  int r = vsnprintf(buf, size, format, args);
  buf[size - 1] = '\0';
  if (r < 0 || static_cast<size_t>(r) >= size)
    return -1;
  return r;
}

int vek_asprintf(char **strp, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = vek_vasprintf(strp, format, ap);
  va_end(ap);
  if (!*strp || r < 0)
    raw_assert_unreached_msg("Internal error in asprintf");
  return r;
}

// Measures first, then formats into a block from our own allocator, so the
// result is freed with vek_free like every other string.
int vek_vasprintf(char **strp, const char *format, va_list args) {
  *strp = nullptr;
  va_list measure;
  va_copy(measure, args);
  int len = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (len < 0)
    return -1;
  auto *buf = static_cast<char *>(vek_malloc(static_cast<size_t>(len) + 1));
  int r = vsnprintf(buf, static_cast<size_t>(len) + 1, format, args);
  if (r != len) {
    vek_free(buf);
    return -1;
  }
  *strp = buf;
  return len;
}
