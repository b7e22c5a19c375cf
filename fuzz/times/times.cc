// HTTP, ISO and RFC 1123 time parsing. A time that parses must format and
// parse back to the same second.

#include <ctime>

#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "lib/encoding/time_fmt.h"

namespace {

using parse_fn = int (*)(const char *, time_t *);
using format_fn = void (*)(char *, time_t);

void round_trip(const char *text, parse_fn parse, format_fn format) {
  time_t t = 0;
  if (parse(text, &t) < 0)
    return;
  char buf[RFC1123_TIME_LEN + 1];
  format(buf, t);
  time_t again = 0;
  fuzz_require(parse(buf, &again) == 0, "a formatted time does not parse");
  fuzz_require(again == t, "a formatted time parses to another second");
}

void fuzz_http(const char *text) {
  struct tm tm;
  if (parse_http_time(text, &tm) < 0)
    return;
  time_t t = 0;
  (void)vek_timegm(&tm, &t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  const std::string text = input.text();
  switch (input.selector % 4) {
    case 0: round_trip(text.c_str(), parse_rfc1123_time, format_rfc1123_time); break;
    case 1: round_trip(text.c_str(), parse_iso_time, format_iso_time); break;
    case 2: round_trip(text.c_str(), parse_iso_time_nospace, format_iso_time_nospace); break;
    default: fuzz_http(text.c_str()); break;
  }
  return 0;
}
