// HTTP, ISO and RFC 1123 time parsing. A time that parses must format and
// parse back to the same second, and an ISO time must be the second the C
// library's timegm makes of its fields (the parser counts days itself).

#include <cstdio>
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

void check_iso_against_timegm(const char *text, parse_fn parse) {
  time_t t = 0;
  if (parse(text, &t) < 0)
    return;
  // What the parser took has these fields, as the C library reads them.
  unsigned f[6] = {};
  char sep = 0;
  fuzz_require(std::sscanf(text, "%u-%2u-%2u%c%2u:%2u:%2u", &f[0], &f[1],
                           &f[2], &sep, &f[3], &f[4], &f[5]) == 7,
               "an ISO time taken that the C library cannot scan");
  struct tm tm = {};
  tm.tm_year = int(f[0]) - 1900;
  tm.tm_mon = int(f[1]) - 1;
  tm.tm_mday = int(f[2]);
  tm.tm_hour = int(f[3]);
  tm.tm_min = int(f[4]);
  tm.tm_sec = int(f[5]);
  fuzz_require(timegm(&tm) == t, "an ISO time read to another second");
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
    case 1:
      round_trip(text.c_str(), parse_iso_time, format_iso_time);
      check_iso_against_timegm(text.c_str(), parse_iso_time);
      break;
    case 2:
      round_trip(text.c_str(), parse_iso_time_nospace, format_iso_time_nospace);
      check_iso_against_timegm(text.c_str(), parse_iso_time_nospace);
      break;
    default: fuzz_http(text.c_str()); break;
  }
  return 0;
}
