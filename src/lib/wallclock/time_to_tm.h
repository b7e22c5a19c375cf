// Calendar conversions that never leave the caller without a usable tm.
// Years outside 1..9999 are clamped into that range so that every result is
// printable with four digits; when the platform cannot convert at all, the
// result is the nearest representable date (or all zeroes) and the reason
// is reported as text. Reentrant; any thread.
#pragma once

#include <ctime>

// Converts *timep to local time (respectively UTC) into *result and
// returns result, never NULL. When err_out is not NULL it receives NULL, or
// a newly allocated text describing a conversion failure (free it with
// vek_free). Clamping a valid year produces no text.
struct tm *vek_localtime_r_msg(const time_t *timep, struct tm *result,
                               char **err_out);
struct tm *vek_gmtime_r_msg(const time_t *timep, struct tm *result,
                            char **err_out);
