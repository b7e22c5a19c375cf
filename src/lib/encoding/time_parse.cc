// Parsers of the fixed time formats (declared in time_fmt.h).
#include <cstring>
#include <strings.h>

#include "lib/encoding/time_fmt.h"
#include "lib/encoding/time_names.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/string/scanf.h"

namespace {

constexpr unsigned MIN_YEAR = 1970;
// The fixed-width formats have four-digit years, and the formatters stop at
// the end of 9999: a later time could be read but never written back.
constexpr unsigned MAX_YEAR = 9999;
// 9999-12-31 23:59:59 UTC, which a leap second on that day would pass.
constexpr time_t MAX_TIME = 253402300799;

bool is_leap_year(unsigned year) {
  return (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0);
}

unsigned days_in_month(unsigned year, int mon) {
  constexpr unsigned days[12] = {31, 28, 31, 30, 31, 30,
                                 31, 31, 30, 31, 30, 31};
  return (mon == 1 && is_leap_year(year)) ? 29 : days[mon];
}

// The index (0..11) of an English month abbreviation, or -1.
int month_index(const char *name, bool ignore_case) {
  for (int i = 0; i < 12; ++i) {
    if ((ignore_case ? strcasecmp : strcmp)(name, MONTH_NAMES[i]) == 0)
      return i;
  }
  return -1;
}

// The fields of a UTC time as the fixed formats write them, each already
// checked: year MIN_YEAR..MAX_YEAR, month 1..12, day 1..31, hour 0..23,
// minute 0..59, second 0..60.
struct utc_fields {
  unsigned year, month, day, hour, minute, second;
};

// Seconds since the epoch of F, by arithmetic on the civil calendar
// (years counted from March, so that a leap day ends its year): the C
// library's timegm searches through conversions and cost more than the
// rest of reading a consensus entry's date. A day past the month's end
// and a leap second carry into the next day and minute, as timegm has
// them.
int64_t utc_seconds(const utc_fields &f) {
  const unsigned y = f.year - (f.month <= 2 ? 1 : 0);
  const unsigned era = y / 400, year_of_era = y % 400;
  const unsigned month_from_march = (f.month + 9) % 12;
  const unsigned day_of_year = (153 * month_from_march + 2) / 5 + f.day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 -
                              year_of_era / 100 + day_of_year;
  // 719468: days from 0000-03-01 to 1970-01-01.
  const int64_t days = int64_t(era) * 146097 + day_of_era - 719468;
  return days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

// Converts F (parsed from BUF) into *T, refusing a time past MAX_TIME.
int utc_time_in_range(const utc_fields &f, const char *buf, time_t *t) {
  const int64_t seconds = utc_seconds(f);
  if (seconds > MAX_TIME) {
    log_warn(LD_GENERAL, "Time %s is after the year 9999", escaped(buf));
    *t = 0;
    return -1;
  }
  *t = time_t(seconds);
  return 0;
}

// Reads BUF when it is exactly "YYYY-MM-DD?HH:MM:SS" with digits where the
// format has them, as the scanner below would; false for anything else,
// which the scanner then judges. Documents carry thousands of such times.
bool read_canonical_iso(const char *buf, unsigned f[6], char *sep) {
  const auto digit = [buf](int i) { return unsigned(buf[i] - '0') <= 9; };
  // In order, so that the first mismatch (a NUL at the latest) stops it
  // before it reads past BUF's end.
  if (!(digit(0) && digit(1) && digit(2) && digit(3) && buf[4] == '-' &&
        digit(5) && digit(6) && buf[7] == '-' && digit(8) && digit(9) &&
        buf[10] != '\0' && digit(11) && digit(12) && buf[13] == ':' &&
        digit(14) && digit(15) && buf[16] == ':' && digit(17) && digit(18) &&
        buf[19] == '\0'))
    return false;
  const auto two = [buf](int i) {
    return unsigned(buf[i] - '0') * 10 + unsigned(buf[i + 1] - '0');
  };
  f[0] = two(0) * 100 + two(2);
  f[1] = two(5);
  f[2] = two(8);
  f[3] = two(11);
  f[4] = two(14);
  f[5] = two(17);
  *sep = buf[10];
  return true;
}

int parse_iso_time_(const char *buf, time_t *t, char separator) {
  unsigned f[6] = {0};
  unsigned &year = f[0], &month = f[1], &day = f[2], &hour = f[3],
           &minute = f[4], &second = f[5];
  char sep = 0, extra = 0;
  const int n = read_canonical_iso(buf, f, &sep)
                    ? 7
                    : vek_sscanf(buf, "%u-%2u-%2u%c%2u:%2u:%2u%c", &year,
                                 &month, &day, &sep, &hour, &minute, &second,
                                 &extra);
  if (n != 7 || sep != separator) {
    log_warn(LD_GENERAL, "ISO time %s was unparseable", escaped(buf));
    return -1;
  }
  // The day is left to timegm, which normalises "February 31st".
  if (year < MIN_YEAR || year > MAX_YEAR || month < 1 || month > 12 ||
      day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    log_warn(LD_GENERAL, "ISO time %s was nonsensical", escaped(buf));
    return -1;
  }
  return utc_time_in_range({year, month, day, hour, minute, second}, buf, t);
}

// The fields of an HTTP date before they are checked.
struct http_date {
  char month[4] = "";
  int year = 0;  // years since 1900
  unsigned mday = 0, hour = 0, min = 0, sec = 0;
};

// The date after "weekday, ": RFC 1123 or RFC 850 form.
bool scan_http_date_after_comma(const char *cp, http_date *d) {
  unsigned year = 0;
  if (vek_sscanf(cp, "%2u %3s %4u %2u:%2u:%2u GMT", &d->mday, d->month,
                 &year, &d->hour, &d->min, &d->sec) == 6) {
    d->year = int(year) - 1900;
    return true;
  }
  if (vek_sscanf(cp, "%2u-%3s-%2u %2u:%2u:%2u GMT", &d->mday, d->month,
                 &year, &d->hour, &d->min, &d->sec) == 6) {
    d->year = int(year);  // two digits: years since 1900
    return true;
  }
  return false;
}

// The asctime form, whose day of month may be padded with a blank
// ("Sun Nov  6 08:49:37 1994").
bool scan_asctime_date(const char *cp, http_date *d) {
  char wkday[4];
  unsigned year = 0;
  if (vek_sscanf(cp, "%3s %3s %2u %2u:%2u:%2u %4u", wkday, d->month, &d->mday,
                 &d->hour, &d->min, &d->sec, &year) != 7 &&
      vek_sscanf(cp, "%3s %3s  %1u %2u:%2u:%2u %4u", wkday, d->month,
                 &d->mday, &d->hour, &d->min, &d->sec, &year) != 7)
    return false;
  d->year = int(year) - 1900;
  return true;
}

}  // namespace

int parse_rfc1123_time(const char *buf, time_t *t) {
  if (strlen(buf) != RFC1123_TIME_LEN)
    return -1;
  char weekday[4], month[4];
  unsigned mday = 0, year = 0, hour = 0, min = 0, sec = 0;
  if (vek_sscanf(buf, "%3s, %2u %3s %u %2u:%2u:%2u GMT", weekday, &mday,
                 month, &year, &hour, &min, &sec) < 7) {
    log_warn(LD_GENERAL, "Got invalid RFC1123 time %s", escaped(buf));
    return -1;
  }
  const int mon = month_index(month, false);
  if (mon < 0) {
    log_warn(LD_GENERAL, "Got invalid RFC1123 time %s: No such month",
             escaped(buf));
    return -1;
  }
  if (year < MIN_YEAR || year > MAX_YEAR || mday < 1 ||
      mday > days_in_month(year, mon) || hour > 23 || min > 59 || sec > 60) {
    log_warn(LD_GENERAL, "Got invalid RFC1123 time %s", escaped(buf));
    return -1;
  }
  return utc_time_in_range({year, unsigned(mon) + 1, mday, hour, min, sec},
                           buf, t);
}

int parse_iso_time(const char *buf, time_t *t) {
  return parse_iso_time_(buf, t, ' ');
}

int parse_iso_time_nospace(const char *buf, time_t *t) {
  return parse_iso_time_(buf, t, 'T');
}

int parse_http_time(const char *buf, struct tm *tm) {
  memset(tm, 0, sizeof(*tm));
  http_date d;
  if (const char *comma = strchr(buf, ',')) {
    if (comma[1] != ' ' || !scan_http_date_after_comma(comma + 2, &d))
      return -1;
  } else if (!scan_asctime_date(buf, &d)) {
    return -1;
  }
  const int mon = month_index(d.month, true);
  if (mon < 0 || d.year < 0 || d.mday < 1 || d.mday > 31 || d.hour > 23 ||
      d.min > 59 || d.sec > 60)
    return -1;
  tm->tm_year = d.year;
  tm->tm_mon = mon;
  tm->tm_mday = int(d.mday);
  tm->tm_hour = int(d.hour);
  tm->tm_min = int(d.min);
  tm->tm_sec = int(d.sec);
  return 0;
}
