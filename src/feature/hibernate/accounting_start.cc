// AccountingStart: when each accounting period begins, in local time.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <strings.h>

#include "app/config/or_options_st.h"
#include "feature/hibernate/hibernate.h"
#include "feature/hibernate/hibernate_internal.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/string/parse_int.h"

namespace {

// Written only by accounting_parse_options and read by accounting_period_edge, so the options must
// be parsed before any period is computed.
accounting_period_t configured_period;

// Runs of blanks count as one separator, so "  week 1 \t10:00" gives "week", "1" and "10:00". An
// empty or blank value gives no pieces. VALUE must not be null.
std::vector<std::string> split_on_blanks(const char *value) {
  std::vector<std::string> pieces;
  std::string_view rest(value);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos)
      break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \t\r\n");
    pieces.emplace_back(rest.substr(0, end));
    // The last piece has no blank after it, and npos is not a valid length to remove, so the whole
    // rest goes.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return pieces;
}

// "HH:MM" into OUT's hour and minute.
int parse_start_time(const std::string &hhmm, accounting_period_t *out) {
  int ok = 0;
  char *next = nullptr;
  // next is left at the first character after the number. For "07:30" the hour is 7 and next
  // points at the colon; the minute parse starts one past it and must end at the NUL.
  out->start_hour = int(vek_parse_long(hhmm.c_str(), 10, 0, 23, &ok, &next));
  if (!ok) {
    log_warn(LD_CONFIG, "Accounting start time not parseable: bad hour.");
    return -1;
  }
  if (*next != ':') {
    log_warn(LD_CONFIG,
             "Accounting start time not parseable: not in HH:MM format");
    return -1;
  }
  out->start_min = int(vek_parse_long(next + 1, 10, 0, 59, &ok, &next));
  if (!ok) {
    log_warn(LD_CONFIG, "Accounting start time not parseable: bad minute");
    return -1;
  }
  if (*next) {
    log_warn(LD_CONFIG,
             "Accounting start time not parseable: not in HH:MM format");
    return -1;
  }
  return 0;
}

}  // namespace

// Parses into a local copy, so OUT changes only when the whole value is accepted.
int accounting_parse_start(const char *value, accounting_period_t *out) {
  const std::vector<std::string> pieces = split_on_blanks(value);
  // With at least two pieces, pieces[1] can be read below before the exact count is checked.
  if (pieces.size() < 2) {
    log_warn(LD_CONFIG, "Too few arguments to AccountingStart");
    return -1;
  }
  const char *unit = pieces[0].c_str();
  accounting_period_t parsed;
  int ok = 0;
  if (!strcasecmp(unit, "month")) {
    parsed.unit = UNIT_MONTH;
    // 28 is the last day that every month has, so the start never spills into the next month.
    parsed.start_day =
        int(vek_parse_long(pieces[1].c_str(), 10, 1, 28, &ok, nullptr));
    if (!ok) {
      log_warn(LD_CONFIG,
               "Monthly accounting must begin on a day between 1 and 28");
      return -1;
    }
  } else if (!strcasecmp(unit, "week")) {
    parsed.unit = UNIT_WEEK;
    parsed.start_day =
        int(vek_parse_long(pieces[1].c_str(), 10, 1, 7, &ok, nullptr));
    if (!ok) {
      log_warn(LD_CONFIG,
               "Weekly accounting must begin on a day between 1 (Monday) "
               "and 7 (Sunday)");
      return -1;
    }
  } else if (!strcasecmp(unit, "day")) {
    parsed.unit = UNIT_DAY;
    parsed.start_day = 0;
  } else {
    log_warn(LD_CONFIG,
             "Unrecognized accounting unit '%s': only 'month', 'week', and "
             "'day' are supported.",
             unit);
    return -1;
  }
  // A day takes only a time, as in "day 00:00"; the others also need a day number, as in "month 1
  // 00:00". Either way the time is the last piece.
  const bool is_day = parsed.unit == UNIT_DAY;
  const size_t wanted = is_day ? 2 : 3;
  if (pieces.size() != wanted) {
    log_warn(LD_CONFIG, "Accounting unit '%s' requires %d argument%s.", unit,
             is_day ? 1 : 2, is_day ? "" : "s");
    return -1;
  }
  if (parse_start_time(pieces.back(), &parsed) < 0)
    return -1;
  *out = parsed;
  return 0;
}

// With validate_only set, the value is checked but the period in force stays. Otherwise the period
// is replaced, by a default one if AccountingStart is not set.
int accounting_parse_options(const or_options_t *options, int validate_only) {
  accounting_period_t parsed;
  if (options->AccountingStart &&
      accounting_parse_start(options->AccountingStart, &parsed) < 0)
    return -1;
  if (!validate_only)
    configured_period = parsed;
  return 0;
}

const accounting_period_t &accounting_period(void) {
  return configured_period;
}

// Breaks T into local time, steps back to the latest period start not after it, and for get_end
// goes one unit forward.
time_t accounting_period_edge(time_t t, bool get_end) {
  const accounting_period_t &p = configured_period;
  struct tm tm;
  vek_localtime_r(&t, &tm);
  // True when the start time has not yet come on T's own day, so a period starting on that day has
  // not begun.
  const bool before = tm.tm_hour < p.start_hour ||
                      (tm.tm_hour == p.start_hour && tm.tm_min < p.start_min);
  switch (p.unit) {
    case UNIT_MONTH:
      // With a start on the 15th at 06:00, the 15th at 05:00 still belongs to the period begun a
      // month earlier.
      if (tm.tm_mday < p.start_day || (tm.tm_mday == p.start_day && before))
        --tm.tm_mon;
      tm.tm_mday = p.start_day;
      if (get_end)
        ++tm.tm_mon;
      break;
    case UNIT_WEEK: {
      // Broken-down weekdays count from Sunday = 0; the option's 7 is Sunday.
      const int target = p.start_day % 7;
      // Days since the last start day; the added 7 keeps the value from going negative. For a
      // Wednesday start (3) and a Monday (1), (7 + 1 - 3) % 7 = 5 days back.
      int delta = (7 + tm.tm_wday - target) % 7;
      if (delta == 0 && before)
        delta = 7;
      tm.tm_mday -= delta;
      if (get_end)
        tm.tm_mday += 7;
      break;
    }
    default:  // UNIT_DAY
      if (before)
        --tm.tm_mday;
      if (get_end)
        ++tm.tm_mday;
      break;
  }
  tm.tm_hour = p.start_hour;
  tm.tm_min = p.start_min;
  tm.tm_sec = 0;
  // The platform chooses whether daylight saving applies at the new time.
  tm.tm_isdst = -1;
  // mktime brings fields out of range back into line, which the steps above rely on: month -1
  // becomes December of the year before, and day 0 the last day of the previous month. Stepping in
  // calendar fields instead of seconds keeps the local start time across clock changes.
  return mktime(&tm);
}
