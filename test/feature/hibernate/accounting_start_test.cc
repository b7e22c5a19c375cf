// AccountingStart: its parsing and the period edges it gives in local
// time, also across a daylight-saving change.
#include <gtest/gtest.h>

#include "app/config/or_options_st.h"
#include "feature/hibernate/hibernate.h"
#include "feature/hibernate/hibernate_internal.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"
#include "tz_scope.h"

namespace {

// Runs each value through accounting_parse_start and checks the result together with the log. An
// accepted value must return 0 and log nothing at all; a refused one must return -1 and log its
// warning. The rows sit on the edges of the ranges: day 28 against 29, week 7 against 0, 23:59
// against hour 24 and minute 60.
TEST(AccountingStart, ValuesAndTheirWarnings) {
  struct row {
    const char *name, *value;
    const char *warning;  // null: accepted
  } rows[] = {
      {"month 28 accepted", "month 28 10:00", nullptr},
      {"the unit is compared without case", "Day 10:00", nullptr},
      {"week 7 is Sunday", "week 7 00:00", nullptr},
      {"blanks around pieces are skipped", "  month \t 1   23:59 ", nullptr},
      {"month 29 refused", "month 29 10:00",
       "Monthly accounting must begin on a day between 1 and 28"},
      {"week 0 refused", "week 0 10:00",
       "Weekly accounting must begin on a day between 1 (Monday) and 7 "
       "(Sunday)"},
      {"day with a day number", "day 3 10:00",
       "Accounting unit 'day' requires 1 argument."},
      {"month without a day number", "month 3",
       "Accounting unit 'month' requires 2 arguments."},
      {"too few pieces", "month", "Too few arguments to AccountingStart"},
      {"unknown unit", "year 1 10:00",
       "Unrecognized accounting unit 'year': only 'month', 'week', and "
       "'day' are supported."},
      {"trailing text after the minute", "day 10:5x",
       "Accounting start time not parseable: not in HH:MM format"},
      {"no minute", "day 10",
       "Accounting start time not parseable: not in HH:MM format"},
      {"hour 24", "day 24:00",
       "Accounting start time not parseable: bad hour."},
      {"minute 60", "day 10:60",
       "Accounting start time not parseable: bad minute"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Made anew for each row, so that the check for an empty log isn't upset by the warning of an
    // earlier row.
    log_capture logs;
    // Left unset on purpose of the check: it is never read here, since a refused value promises
    // nothing about it.
    accounting_period_t p;
    const int result = accounting_parse_start(r.value, &p);
    if (!r.warning) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(logs.size(), 0u);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_TRUE(logs.has(r.warning)) << logs.size();
    }
  }
}

TEST(AccountingStart, ParsedFields) {
  accounting_period_t p;
  ASSERT_EQ(accounting_parse_start("week 3 07:45", &p), 0);
  EXPECT_EQ(p.unit, UNIT_WEEK);
  EXPECT_EQ(p.start_day, 3);
  EXPECT_EQ(p.start_hour, 7);
  EXPECT_EQ(p.start_min, 45);
  // Reuses p, which still holds day 3 from the week value. The 0 expected below shows that parsing
  // a day unit overwrites start_day rather than leaving the old number.
  ASSERT_EQ(accounting_parse_start("day 23:59", &p), 0);
  EXPECT_EQ(p.unit, UNIT_DAY);
  EXPECT_EQ(p.start_day, 0);
}

// Validation leaves the period alone; acting sets it; a refused value
// changes nothing.
TEST(AccountingStart, OnlyActingSetsThePeriod) {
  scoped_options opts;
  opts.get()->AccountingStart = vek_strdup("day 05:30");
  // The second argument is 1 for validation only and 0 for acting. The check after this line needs
  // the default month period to be in force when the test begins, so it depends on what ran before
  // in the same process.
  ASSERT_EQ(accounting_parse_options(opts.get(), 1), 0);
  EXPECT_EQ(accounting_period().unit, UNIT_MONTH);
  ASSERT_EQ(accounting_parse_options(opts.get(), 0), 0);
  EXPECT_EQ(accounting_period().unit, UNIT_DAY);
  EXPECT_EQ(accounting_period().start_hour, 5);
  vek_free(opts.get()->AccountingStart);
  // Minute 77 is out of range. The period must still have minute 30 from the accepted value, so
  // parsing may not write into the live period before the whole value has passed.
  opts.get()->AccountingStart = vek_strdup("day 05:77");
  EXPECT_EQ(accounting_parse_options(opts.get(), 0), -1);
  EXPECT_EQ(accounting_period().start_min, 30);
  vek_free(opts.get()->AccountingStart);
  // An unset option brings back the default, a month from day 1. This also leaves the default
  // period behind for later tests.
  opts.get()->AccountingStart = nullptr;
  ASSERT_EQ(accounting_parse_options(opts.get(), 0), 0);
  EXPECT_EQ(accounting_period().unit, UNIT_MONTH);
  EXPECT_EQ(accounting_period().start_day, 1);
}

// Replaces the string that the options own and puts it into force. It returns void because
// ASSERT_EQ needs that, and a failure leaves only this helper, not the calling test.
void set_start(scoped_options &opts, const char *value) {
  vek_free(opts.get()->AccountingStart);
  opts.get()->AccountingStart = vek_strdup(value);
  ASSERT_EQ(accounting_parse_options(opts.get(), 0), 0);
}

TEST(AccountingStart, PeriodEdgesInLocalTime) {
  struct row {
    const char *name, *tz, *start;
    time_t at, begin, end;
  };
  // 2026-03-29 is a Sunday; Berlin moves from +1 to +2 at 02:00 that day,
  // and back on Sunday 2026-10-25.
  std::vector<row> rows;
  // local_time converts in the zone in force, so the expected times have to be built while this
  // scope is alive. The same calendar dates give different time_t values in each zone.
  for (const char *tz : {"UTC", "Europe/Berlin"}) {
    tz_scope zone(tz);
    // 2026-03-31 is a Tuesday, so its period began two days earlier and ends on Sunday, April 5.
    rows.push_back({"week 7 begins on Sunday at midnight", tz, "week 7 00:00",
                    local_time(2026, 3, 31, 12, 0),
                    local_time(2026, 3, 29, 0, 0),
                    local_time(2026, 4, 5, 0, 0)});
    // The same Sunday is now the last day of its week: the period runs from Monday 23 to Monday
    // 30.
    rows.push_back({"week 1 begins on Monday", tz, "week 1 00:00",
                    local_time(2026, 3, 29, 12, 0),
                    local_time(2026, 3, 23, 0, 0),
                    local_time(2026, 3, 30, 0, 0)});
    // At 09:00 the 10:00 start hasn't come yet, so the period is still the one begun a week
    // earlier.
    rows.push_back({"on the start day before the start time", tz,
                    "week 7 10:00", local_time(2026, 3, 29, 9, 0),
                    local_time(2026, 3, 22, 10, 0),
                    local_time(2026, 3, 29, 10, 0)});
    // In Berlin the clock jumps from 02:00 to 03:00 that night, so this period has 23 hours.
    // Adding 86400 to its start would give 04:00 local time.
    rows.push_back({"a day period across the change", tz, "day 03:00",
                    local_time(2026, 3, 29, 1, 30),
                    local_time(2026, 3, 28, 3, 0),
                    local_time(2026, 3, 29, 3, 0)});
    rows.push_back({"a month before its start day", tz, "month 28 10:00",
                    local_time(2026, 3, 10, 0, 0),
                    local_time(2026, 2, 28, 10, 0),
                    local_time(2026, 3, 28, 10, 0)});
    rows.push_back({"a month across the year end", tz, "month 1 00:00",
                    local_time(2026, 12, 31, 23, 0),
                    local_time(2026, 12, 1, 0, 0),
                    local_time(2027, 1, 1, 0, 0)});
    // Berlin gains an hour within this week, so its end lies 7 * 86400 + 3600 seconds after its
    // start.
    rows.push_back({"a week across the autumn change", tz, "week 7 00:00",
                    local_time(2026, 10, 25, 12, 0),
                    local_time(2026, 10, 25, 0, 0),
                    local_time(2026, 11, 1, 0, 0)});
  }
  scoped_options opts;
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.name) + " in " + r.tz);
    // Sets the row's zone again before anything is computed, as the scope used for building the
    // rows has ended.
    tz_scope zone(r.tz);
    set_start(opts, r.start);
    EXPECT_EQ(start_of_accounting_period_containing(r.at), r.begin);
    EXPECT_EQ(start_of_accounting_period_after(r.at), r.end);
  }
}

// A week holding the spring change is an hour short in Berlin.
TEST(AccountingStart, PeriodLengthFollowsDaylightSaving) {
  scoped_options opts;
  tz_scope zone("Europe/Berlin");
  set_start(opts, "week 1 00:00");
  // A Friday in the week from Monday 23 to Monday 30, which holds the change on the 29th. The
  // length is 604800 - 3600 = 601200 seconds.
  const time_t at = local_time(2026, 3, 27, 12, 0);
  EXPECT_EQ(start_of_accounting_period_after(at) -
                start_of_accounting_period_containing(at),
            7 * 86400 - 3600);
}

}  // namespace
