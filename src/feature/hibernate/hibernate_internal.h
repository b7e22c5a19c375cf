// The accounting and hibernation module's own variables and steps, shared
// by its files and read by its tests. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

struct or_state_t;

enum hibernate_state_t {
  HIBERNATE_STATE_AWAKE = 1,
  HIBERNATE_STATE_EXITING = 2,
  HIBERNATE_STATE_LOWBANDWIDTH = 3,
  HIBERNATE_STATE_DORMANT = 4,
  HIBERNATE_STATE_INITIAL = 5,
};

// ---- The accounting period (accounting_start.cc) ----
enum accounting_unit_t { UNIT_MONTH = 1, UNIT_WEEK = 2, UNIT_DAY = 3 };

// When periods begin: AccountingStart as parsed. The default is the first
// of the month at 00:00 local time.
struct accounting_period_t {
  int unit = UNIT_MONTH;
  int start_day = 1;  // 1..28 of the month, 1 (Monday)..7 (Sunday), or 0
  int start_hour = 0;
  int start_min = 0;
};

// Parses an AccountingStart value into *OUT. 0, or -1 after a CONFIG
// warning that names what is wrong.
int accounting_parse_start(const char *value, accounting_period_t *out);
// The period configuration last set by accounting_parse_options.
const accounting_period_t &accounting_period(void);
// The start of the period holding T, or with GET_END the start of the
// next one (local time).
time_t accounting_period_edge(time_t t, bool get_end);
inline time_t start_of_accounting_period_containing(time_t t) {
  return accounting_period_edge(t, false);
}
inline time_t start_of_accounting_period_after(time_t t) {
  return accounting_period_edge(t, true);
}

// ---- The counts of the current period (accounting.cc) ----
struct accounting_vars_t {
  time_t interval_start = 0;
  time_t interval_end = 0;
  time_t interval_wake = 0;
  uint64_t bytes_read_in_interval = 0;
  uint64_t bytes_written_in_interval = 0;
  uint32_t seconds_active = 0;
  uint64_t expected_usage = 0;  // bytes per minute
  time_t soft_limit_hit_at = 0;
  uint64_t bytes_at_soft_limit = 0;
  uint32_t seconds_to_reach_soft_limit = 0;
  time_t last_noted_time = 0;
  uint64_t last_noted_read = 0;
  uint64_t last_noted_written = 0;
};
accounting_vars_t &accounting_vars(void);
// Loads the counts from STATE's Accounting keys (null: nothing to load).
void accounting_read_state(const or_state_t *state);
// Copies the counts into the state when enough has changed since the last
// copy, at most every 10 minutes otherwise.
void accounting_note_usage_if_due(time_t now);
// The byte count at which new connections stop, and whether the soft or
// hard limit is reached now.
uint64_t accounting_soft_limit(void);
bool accounting_soft_limit_reached(void);
bool accounting_hard_limit_reached(void);

// ---- The state machine (hibernate.cc) ----
hibernate_state_t hibernate_get_state(void);
time_t hibernate_get_end_time(void);
// Back to the initial state, for tests: counts, period and hibernation.
void hibernate_reset_for_testing(void);
// The controller's name of the current state ("AWAKE", "SOFT", ...).
const char *hibernate_state_name(void);
