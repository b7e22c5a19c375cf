// The restricted sscanf: one small scanner per conversion, each consuming
// from a cursor and checking the width and overflow before every digit.
#include "lib/string/scanf.h"

#include <cstdint>
#include <limits>

#include "lib/string/compat_ctype.h"

namespace {

constexpr int MAX_SCANF_WIDTH = 9999;

// At least one digit of BASE (10 or 16), at most WIDTH of them; false on no
// digit or when the value would not fit 64 bits.
bool scan_unsigned(const char **bufp, uint64_t *out, int width,
                   unsigned base) {
  uint64_t result = 0;
  int scanned = 0;
  while (scanned < width) {
    int digit = vek_hex_digit_value(**bufp);
    if (digit < 0 || static_cast<unsigned>(digit) >= base)
      break;
    if (result > (UINT64_MAX - static_cast<unsigned>(digit)) / base)
      return false;
    result = result * base + static_cast<unsigned>(digit);
    ++*bufp;
    ++scanned;
  }
  if (scanned == 0)
    return false;
  *out = result;
  return true;
}

// An optional '-' (counted in WIDTH), then digits; the value must fit a
// signed 64-bit integer.
bool scan_signed(const char **bufp, int64_t *out, int width) {
  bool neg = false;
  if (**bufp == '-') {
    neg = true;
    ++*bufp;
    --width;
  }
  uint64_t magnitude = 0;
  if (!scan_unsigned(bufp, &magnitude, width, 10))
    return false;
  constexpr uint64_t max_pos = std::numeric_limits<int64_t>::max();
  if (neg) {
    if (magnitude > max_pos + 1)
      return false;
    *out = magnitude == max_pos + 1 ? std::numeric_limits<int64_t>::min()
                                    : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > max_pos)
      return false;
    *out = static_cast<int64_t>(magnitude);
  }
  return true;
}

// [-]digits[.digits] within WIDTH characters (sign and point included);
// something besides the sign must be consumed.
bool scan_double(const char **bufp, double *out, int width) {
  bool neg = false;
  int scanned = 0;
  if (**bufp == '-') {
    neg = true;
    ++*bufp;
    ++scanned;
  }
  const int after_sign = scanned;
  double result = 0;
  while (scanned < width && vek_isdigit(**bufp)) {
    result = result * 10 + (*(*bufp)++ - '0');
    ++scanned;
  }
  if (scanned < width && **bufp == '.') {
    ++*bufp;
    ++scanned;
    double fraction = 0, denominator = 1;
    while (scanned < width && vek_isdigit(**bufp)) {
      fraction = fraction * 10 + (*(*bufp)++ - '0');
      denominator *= 10;
      ++scanned;
    }
    result += fraction / denominator;
  }
  if (scanned == after_sign)
    return false;
  *out = neg ? -result : result;
  return true;
}

// Up to WIDTH non-blank characters into OUT, then a NUL.
void scan_string(const char **bufp, char *out, int width) {
  int scanned = 0;
  while (scanned < width && **bufp && !vek_isspace(**bufp)) {
    *out++ = *(*bufp)++;
    ++scanned;
  }
  *out = '\0';
}

// One parsed "%[width][l]x" directive.
struct directive {
  int width;  // -1 when none was given
  bool longmod;
  char conv;
};

// Reads the directive after a '%'; false for a width of 0 or above the
// limit.
bool parse_directive(const char **patternp, directive *d) {
  const char *p = *patternp;
  d->width = -1;
  if (vek_isdigit(*p)) {
    int width = 0;
    while (vek_isdigit(*p)) {
      width = width * 10 + (*p++ - '0');
      if (width > MAX_SCANF_WIDTH)
        return false;
    }
    if (width == 0)
      return false;
    d->width = width;
  }
  d->longmod = *p == 'l';
  if (d->longmod)
    ++p;
  d->conv = *p;
  if (*p)
    ++p;
  *patternp = p;
  return true;
}

enum class step { stored, skipped, stop, bad_format };

step convert_integer(const char **bufp, const directive &d, va_list *ap) {
  const int width = d.width < 0 ? MAX_SCANF_WIDTH : d.width;
  if (d.conv == 'd') {
    int64_t v = 0;
    if (!scan_signed(bufp, &v, width))
      return step::stop;
    if (d.longmod) {
      *va_arg(*ap, long *) = static_cast<long>(v);
    } else {
      if (v < std::numeric_limits<int>::min() ||
          v > std::numeric_limits<int>::max())
        return step::stop;
      *va_arg(*ap, int *) = static_cast<int>(v);
    }
    return step::stored;
  }
  uint64_t u = 0;
  if (!scan_unsigned(bufp, &u, width, d.conv == 'x' ? 16 : 10))
    return step::stop;
  if (d.longmod) {
    *va_arg(*ap, unsigned long *) = static_cast<unsigned long>(u);
  } else {
    if (u > std::numeric_limits<unsigned>::max())
      return step::stop;
    *va_arg(*ap, unsigned *) = static_cast<unsigned>(u);
  }
  return step::stored;
}

step convert(const char **bufp, const directive &d, va_list *ap) {
  switch (d.conv) {
    case '%':
      if (**bufp != '%')
        return step::stop;
      if (d.longmod)
        return step::bad_format;
      ++*bufp;
      return step::skipped;
    case 'c':
      if (d.width != -1 || d.longmod)
        return step::bad_format;
      if (!**bufp)
        return step::stop;
      *va_arg(*ap, char *) = *(*bufp)++;
      return step::stored;
    case 'd':
    case 'u':
    case 'x':
      return convert_integer(bufp, d, ap);
    case 's':
      if (d.width < 0 || d.longmod)
        return step::bad_format;
      scan_string(bufp, va_arg(*ap, char *), d.width);
      return step::stored;
    case 'f': {
      if (!d.longmod)
        return step::bad_format;
      double v = 0;
      if (!scan_double(bufp, &v, d.width < 0 ? MAX_SCANF_WIDTH : d.width))
        return step::stop;
      *va_arg(*ap, double *) = v;
      return step::stored;
    }
    default:
      return step::bad_format;
  }
}

// The format walk; AP is a pointer so that the conversions can take their
// arguments from it in turn.
int scan_all(const char *buf, const char *pattern, va_list *ap) {
  int n_matched = 0;
  while (*pattern) {
    if (*pattern != '%') {
      if (*buf != *pattern)
        return n_matched;
      ++buf;
      ++pattern;
      continue;
    }
    ++pattern;
    directive d;
    if (!parse_directive(&pattern, &d))
      return -1;
    switch (convert(&buf, d, ap)) {
      case step::stored:
        ++n_matched;
        break;
      case step::skipped:
        break;
      case step::stop:
        return n_matched;
      case step::bad_format:
        return -1;
    }
  }
  return n_matched;
}

}  // namespace

int vek_vsscanf(const char *buf, const char *pattern, va_list ap) {
  va_list args;
  va_copy(args, ap);
  int r = scan_all(buf, pattern, &args);
  va_end(args);
  return r;
}

int vek_sscanf(const char *buf, const char *pattern, ...) {
  va_list ap;
  va_start(ap, pattern);
  int r = vek_vsscanf(buf, pattern, ap);
  va_end(ap);
  return r;
}
