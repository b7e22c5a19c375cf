/*
 * Wraps the platform's reentrant conversions and passes their outcome to correct_tm, which clamps
 * a successful result or substitutes a date for a failed one. Both paths end with the caller's
 * buffer filled and returned.
 */
#include "lib/wallclock/time_to_tm.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "lib/malloc/malloc.h"
#include "lib/wallclock/time_to_tm_internal.h"

namespace {

// A calendar date and time; the weekday and day of year belong to it.
struct fixed_date {
  // Months and days of the year count from 0 and weekdays from Sunday as 0, as in struct tm; the
  // year is the full one, and set_date subtracts 1900.
  int year, mon, mday, hour, min, sec, wday, yday;
};

constexpr fixed_date LAST_PRINTABLE = {9999, 11, 31, 23, 59, 59, 5, 364};
constexpr fixed_date FIRST_PRINTABLE = {1, 0, 1, 0, 0, 0, 1, 0};
constexpr fixed_date EPOCH = {1970, 0, 1, 0, 0, 0, 4, 0};
constexpr fixed_date LAST_32BIT_YEAR = {2037, 11, 31, 23, 59, 59, 4, 364};

void set_date(struct tm *tm, const fixed_date &d) {
  tm->tm_year = d.year - 1900;
  tm->tm_mon = d.mon;
  tm->tm_mday = d.mday;
  tm->tm_hour = d.hour;
  tm->tm_min = d.min;
  tm->tm_sec = d.sec;
  tm->tm_wday = d.wday;
  tm->tm_yday = d.yday;
}

}  // namespace

// A success is judged by its year: 12000 arrives as tm_year 10100, above 8099, and becomes the
// last second of 9999. A failure is judged by *timep, since there is no date to look at.
struct tm *correct_tm(const char *fn_name, const time_t *timep,
                      struct tm *resultbuf, const struct tm *r,
                      char **err_out) {
  if (err_out)
    *err_out = nullptr;
  if (r) {
    if (r != resultbuf)
      *resultbuf = *r;
    // Keep four-digit years: text formats and parsers assume them.
    if (resultbuf->tm_year > 9999 - 1900)
      set_date(resultbuf, LAST_PRINTABLE);
    else if (resultbuf->tm_year < 1 - 1900)
      set_date(resultbuf, FIRST_PRINTABLE);
    return resultbuf;
  }

  // Saved first, because the calls below may change errno before it is put into the text.
  const int saved_errno = errno;
  const char *outcome;
  std::memset(resultbuf, 0, sizeof(*resultbuf));
  if (timep && *timep < 0) {
    set_date(resultbuf, EPOCH);
    outcome = "Rounding up to 1970";
  } else if (timep && *timep >= INT32_MAX) {
    set_date(resultbuf, LAST_32BIT_YEAR);
    outcome = "Rounding down to 2037";
  } else {
    // Reached for a null timep or a value within the 32-bit range; the buffer keeps its zeroes.
    outcome = "can't recover";
  }
  if (err_out) {
    char buf[256];
    std::snprintf(buf, sizeof(buf), "%s(%ld) failed with error %s: %s",
                  fn_name, timep ? static_cast<long>(*timep) : 0L,
                  std::strerror(saved_errno), outcome);
    *err_out = vek_strdup(buf);
  }
  return resultbuf;
}

struct tm *vek_localtime_r_msg(const time_t *timep, struct tm *result,
                               char **err_out) {
  // A null timep skips the platform call and takes the failure path.
  struct tm *r = timep ? localtime_r(timep, result) : nullptr;
  return correct_tm("localtime", timep, result, r, err_out);
}

struct tm *vek_gmtime_r_msg(const time_t *timep, struct tm *result,
                            char **err_out) {
  struct tm *r = timep ? gmtime_r(timep, result) : nullptr;
  return correct_tm("gmtime", timep, result, r, err_out);
}
