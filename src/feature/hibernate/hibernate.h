// Bandwidth accounting and hibernation. Main thread only.
//
// A relay with AccountingMax counts the bytes of each accounting period
// (AccountingStart, local time), keeps the counts in the state file, wakes
// at a time inside the period chosen so the quota should last, stops
// accepting connections near the quota (soft hibernation) and closes its
// relayed traffic at it (dormant), until its wake time or the next
// period. The same state machine carries the relay's orderly shutdown on
// an interrupt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct or_options_t;
struct or_state_t;

// AccountingRule as the options hold it (AccountingRule_).
inline constexpr int ACCT_RULE_MAX = 0;
inline constexpr int ACCT_RULE_SUM = 1;
inline constexpr int ACCT_RULE_IN = 2;
inline constexpr int ACCT_RULE_OUT = 3;

// True when AccountingMax is set.
bool accounting_is_enabled(const or_options_t *options);
// Reads AccountingStart; with VALIDATE_ONLY 0 the accounting period is set
// from it. 0, or -1 after a warning.
int accounting_parse_options(const or_options_t *options, int validate_only);
// Starts or continues the accounting period that holds NOW (reading the
// counts from the state the first time) and fixes its wake time.
void configure_accounting(time_t now);
// Starts a new period once the current one has ended, and copies the
// counts into the state when enough has changed. Once a second while
// accounting is enabled, and whenever the state is saved.
void accounting_run_housekeeping(time_t now);
// Copies the counts into STATE (byte counts rounded up to whole KB) and
// marks it dirty. Always 0.
int accounting_record_bandwidth_usage(time_t now, or_state_t *state);
// Counts N_READ and N_WRITTEN bytes against the period; SECONDS since the
// previous report count as active time when below 10.
void accounting_add_bytes(size_t n_read, size_t n_written, int seconds);
// The period's bytes under AccountingRule.
uint64_t get_accounting_bytes(void);
// The length of the current period in seconds, and when it ends.
int accounting_get_interval_length(void);
time_t accounting_get_end_time(void);

// Begins the relay's delayed shutdown on an interrupt: stop accepting
// connections, wait ShutdownWaitLength, then exit; a second interrupt, or
// one while hibernating, exits at once.
void hibernate_begin_shutdown(void);

// One step of the accounting and hibernation state machine, run once a
// second, after every options change and from the wake-up event. The
// first call decides whether a starting process is awake.
void consider_hibernation(time_t now);
// True in every state but awake (the start-up state, before the first
// consider_hibernation, counts as hibernating).
bool we_are_hibernating(void);
// True while dormant: relayed connections closed.
bool we_are_fully_hibernating(void);
// True while shutting down after an interrupt.
bool we_are_shutting_down(void);
// Frees the wake-up event and returns to the start-up state.
void accounting_free_all(void);

// ---- The controller's questions ----
struct control_connection_t;
// Answers GETINFO accounting/... (helper contract of control_getinfo.h):
// enabled, hibernating, bytes, bytes-left, interval-start, interval-wake
// and interval-end. Other keys have no answer.
int getinfo_helper_accounting(control_connection_t *conn,
                              const char *question, char **answer,
                              const char **errmsg);
