/*
 * Turns times into fixed-format text: a logging wrapper splits the time_t into UTC or local
 * fields, then strftime lays them out. The ISO variants share one helper and differ in zone and
 * separator, and the microsecond form extends the UTC one. vek_timegm goes the other way, while
 * intervals are split by plain division without a calendar.
 */
#include "lib/encoding/time_fmt.h"

#include <cerrno>
#include <cstring>

#include "lib/encoding/time_names.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/wallclock/time_to_tm.h"

namespace {

// Logs and frees the error text of a calendar conversion, if any; the log
// line names the wrapper (the caller's caller).
void log_conversion_error(const char *funcname, char *err) {
  if (err) {
    log_fn_(LOG_WARN, LD_BUG, funcname, "%s", err);
    vek_free(err);
  }
}

void format_iso(char *buf, const struct tm *tm, bool nospace) {
  // With a four-digit year the date fills indexes 0 to 9, so the blank that may become "T" is at
  // 10.
  strftime(buf, ISO_TIME_LEN + 1, "%Y-%m-%d %H:%M:%S", tm);
  if (nospace)
    buf[10] = 'T';
}

}  // namespace

struct tm *vek_localtime_r(const time_t *timep, struct tm *result) {
  char *err = nullptr;
  struct tm *r = vek_localtime_r_msg(timep, result, &err);
  log_conversion_error(__func__, err);
  return r;
}

struct tm *vek_gmtime_r(const time_t *timep, struct tm *result) {
  char *err = nullptr;
  struct tm *r = vek_gmtime_r_msg(timep, result, &err);
  log_conversion_error(__func__, err);
  return r;
}

int vek_timegm(const struct tm *tm, time_t *time_out) {
  // timegm normalises the struct it is given, so it works on a copy and the caller's stays
  // unchanged.
  struct tm copy = *tm;
  const time_t t = timegm(&copy);
  if (t == -1) {
    log_warn(LD_BUG, "timegm() could not convert time: %s", strerror(errno));
    *time_out = 0;
    return -1;
  }
  *time_out = t;
  return 0;
}

void format_rfc1123_time(char *buf, time_t t) {
  struct tm tm;
  vek_gmtime_r(&t, &tm);
  // strftime's own names follow the locale, so underscores hold the places at offsets 0 and 8 for
  // the English names copied in below.
  strftime(buf, RFC1123_TIME_LEN + 1, "___, %d ___ %Y %H:%M:%S GMT", &tm);
  vek_assert(tm.tm_wday >= 0);
  vek_assert(tm.tm_wday <= 6);
  memcpy(buf, WEEKDAY_NAMES[tm.tm_wday], 3);
  vek_assert(tm.tm_mon >= 0);
  vek_assert(tm.tm_mon <= 11);
  memcpy(buf + 8, MONTH_NAMES[tm.tm_mon], 3);
}

void format_local_iso_time(char *buf, time_t t) {
  struct tm tm;
  format_iso(buf, vek_localtime_r(&t, &tm), false);
}

void format_iso_time(char *buf, time_t t) {
  struct tm tm;
  format_iso(buf, vek_gmtime_r(&t, &tm), false);
}

std::string iso_time_string(time_t t) {
  char buf[ISO_TIME_LEN + 1];
  format_iso_time(buf, t);
  return buf;
}

void format_local_iso_time_nospace(char *buf, time_t t) {
  struct tm tm;
  format_iso(buf, vek_localtime_r(&t, &tm), true);
}

void format_iso_time_nospace(char *buf, time_t t) {
  struct tm tm;
  format_iso(buf, vek_gmtime_r(&t, &tm), true);
}

void format_iso_time_nospace_usec(char *buf, const struct timeval *tv) {
  vek_assert(tv);
  format_iso_time_nospace(buf, tv->tv_sec);
  // Starts on the NUL after the seconds; 8 bytes hold the dot, six digits and a new NUL.
  vek_snprintf(buf + ISO_TIME_LEN, 8, ".%06d", int(tv->tv_usec));
}

int format_time_interval(char *out, size_t out_len, int64_t interval) {
  // INT64_MIN has no positive counterpart, so negating it would overflow.
  if (interval < 0)
    interval = interval == INT64_MIN ? INT64_MAX : -interval;
  // For example, 93784 gives 1 day, 2 hours, 3 minutes and 4 seconds, printed as "1 days, 2 hours,
  // 3 minutes".
  const long day = long(interval / 86400);
  interval %= 86400;
  const long hour = long(interval / 3600);
  interval %= 3600;
  const long min = long(interval / 60);
  const long sec = long(interval % 60);

  if (day)
    return vek_snprintf(out, out_len, "%ld days, %ld hours, %ld minutes", day,
                        hour, min);
  if (hour)
    return vek_snprintf(out, out_len, "%ld hours, %ld minutes", hour, min);
  if (min)
    return vek_snprintf(out, out_len, "%ld minutes, %ld seconds", min, sec);
  return vek_snprintf(out, out_len, "%ld seconds", sec);
}
