// Range-checked number parsing. Each parser converts TEXT as the C
// library's strtol, strtoul, strtoull or strtod would in the "C" locale
// (in base BASE for integers; base 10 is read by hand, a few times faster
// than the library), and succeeds only when something was converted,
// nothing overflowed, MIN <= value <= MAX (MAX below MIN never succeeds)
// and either NEXT is given or no text follows the number.
//
// On success *ok = 1 (when OK is not null) and the value is returned; on
// failure *ok = 0 and 0 is returned. When NEXT is not null it receives the
// end of the number in both cases; trailing text is then the caller's.
// A negative BASE fails. NaN never lies within a range. Never logs.
// Reentrant; any thread.
#pragma once

#include <cstdint>

long vek_parse_long(const char *text, int base, long min, long max, int *ok,
                    char **next);
unsigned long vek_parse_ulong(const char *text, int base, unsigned long min,
                              unsigned long max, int *ok, char **next);
uint64_t vek_parse_uint64(const char *text, int base, uint64_t min,
                          uint64_t max, int *ok, char **next);
double vek_parse_double(const char *text, double min, double max, int *ok,
                        char **next);
