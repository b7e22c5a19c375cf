// Range-checked number conversions: base 10 by hand, the rest through the
// C library.
#include "lib/string/parse_int.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <type_traits>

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

// The decimal conversion of strtol, strtoul and strtoull for T, by hand:
// blanks (" \t\n\v\f\r"), an optional sign, then digits; a negative
// unsigned value wraps as the C library's does, a value out of T's range
// is clamped with ERANGE in errno, and without a digit *END is TEXT.
// Documents carry these by the thousand (ports, bandwidths) and the C
// library's conversion costs several times this.
template <class T>
T decimal(const char *text, char **end) {
  using magnitude_type = std::make_unsigned_t<T>;
  constexpr auto kMax = magnitude_type(std::numeric_limits<T>::max());
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
    ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+')
    ++p;
  // The largest magnitude the sign allows: one more for a negative signed.
  const magnitude_type limit =
      std::is_signed_v<T> && negative ? kMax + 1 : kMax;
  magnitude_type magnitude = 0;
  bool overflow = false;
  const char *digits = p;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const auto digit = magnitude_type(*p - '0');
    if (magnitude > (limit - digit) / 10)
      overflow = true;
    else
      magnitude = magnitude * 10 + digit;
  }
  if (p == digits) {
    *end = const_cast<char *>(text);
    return 0;
  }
  *end = const_cast<char *>(p);
  if (overflow) {
    errno = ERANGE;
    return std::is_signed_v<T> && negative ? std::numeric_limits<T>::min()
                                           : std::numeric_limits<T>::max();
  }
  return negative ? T(magnitude_type(0) - magnitude) : T(magnitude);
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
  T v = base == 10 ? decimal<T>(text, &end) : convert(text, &end, base);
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
