// Decimal integers of every width, read by hand, against the C library's
// strtol, strtoul and strtoull: the same value, the same end, the same
// verdict on overflow and trailing text, whatever the blanks and signs.

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "lib/string/parse_int.h"

namespace {

// The verdict of one conversion: what the wrapper must return.
template <class T>
struct verdict {
  bool ok;
  T value;
  const char *end;
};

template <class T, class Convert>
verdict<T> library_reads(const char *text, T min, T max, bool with_next,
                         Convert convert) {
  char *end = nullptr;
  errno = 0;
  const T v = convert(text, &end, 10);
  const bool ok = errno != ERANGE && end != text &&
                  (with_next || *end == '\0') && v >= min && v <= max;
  return {ok, ok ? v : T{}, end};
}

template <class T>
void check(const verdict<T> &want, T got, int ok, const char *next,
           bool with_next) {
  fuzz_require(ok == int(want.ok), "a number judged otherwise");
  fuzz_require(got == want.value, "a number read to another value");
  fuzz_require(!with_next || next == want.end, "a number ends elsewhere");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  const std::string text = input.text();
  const char *s = text.c_str();
  const bool with_next = input.selector & 1;
  // Ranges that cut through the types: the whole type, or a port's.
  const bool narrow = input.selector & 2;
  int ok = -1;
  char *next = nullptr;
  char **next_out = with_next ? &next : nullptr;

  const long lmin = narrow ? 0 : LONG_MIN, lmax = narrow ? 65535 : LONG_MAX;
  const long l = vek_parse_long(s, 10, lmin, lmax, &ok, next_out);
  check(library_reads<long>(s, lmin, lmax, with_next, strtol), l, ok, next,
        with_next);

  const unsigned long umax = narrow ? UINT32_MAX : ULONG_MAX;
  const unsigned long u = vek_parse_ulong(s, 10, 0, umax, &ok, next_out);
  check(library_reads<unsigned long>(s, 0, umax, with_next, strtoul), u, ok,
        next, with_next);

  const uint64_t qmax = narrow ? UINT32_MAX : UINT64_MAX;
  const uint64_t q = vek_parse_uint64(s, 10, 0, qmax, &ok, next_out);
  check(library_reads<uint64_t>(
            s, 0, qmax, with_next,
            [](const char *t, char **e, int b) -> uint64_t {
              return strtoull(t, e, b);
            }),
        q, ok, next, with_next);
  return 0;
}
