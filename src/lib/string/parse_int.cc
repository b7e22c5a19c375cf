// Range-checked wrappers around the C library's number conversions.
#include "lib/string/parse_int.h"

#include <cerrno>
#include <cstdlib>

#include <locale.h>

namespace {

// Judges one conversion of TEXT that stopped at END with value V.
template <class T>
T check_result(const char *text, const char *end, bool in_range, T v,
               int *ok, char **next) {
  bool good = errno != ERANGE && end != text && (next || *end == '\0') &&
              in_range;
  if (ok)
    *ok = good;
  if (next)
    *next = const_cast<char *>(end);
  return good ? v : T{};
}

template <class T, class Convert>
T parse_integer(const char *text, int base, T min, T max, int *ok,
                char **next, Convert convert) {
  if (base < 0) {
    if (ok)
      *ok = 0;
    return T{};
  }
  char *end = nullptr;
  errno = 0;
  T v = convert(text, &end, base);
  return check_result(text, end, min <= max && v >= min && v <= max, v, ok,
                      next);
}

// The "C" locale, so that the decimal point is always '.'.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t{});
  return loc;
}

}  // namespace

long vek_parse_long(const char *text, int base, long min, long max, int *ok,
                    char **next) {
  return parse_integer<long>(text, base, min, max, ok, next, strtol);
}

unsigned long vek_parse_ulong(const char *text, int base, unsigned long min,
                              unsigned long max, int *ok, char **next) {
  return parse_integer<unsigned long>(text, base, min, max, ok, next,
                                      strtoul);
}

uint64_t vek_parse_uint64(const char *text, int base, uint64_t min,
                          uint64_t max, int *ok, char **next) {
  static_assert(sizeof(unsigned long long) == sizeof(uint64_t));
  return parse_integer<uint64_t>(
      text, base, min, max, ok, next,
      [](const char *s, char **end, int b) -> uint64_t {
        return strtoull(s, end, b);
      });
}

// A NaN compares false with everything, so the range test below rejects it
// (the test is written so that NaN cannot slip through).
double vek_parse_double(const char *text, double min, double max, int *ok,
                        char **next) {
  locale_t loc = c_locale();
  char *end = nullptr;
  errno = 0;
  double v = loc ? strtod_l(text, &end, loc) : strtod(text, &end);
  bool in_range = v >= min && v <= max;
  return check_result(text, end, in_range, v, ok, next);
}
