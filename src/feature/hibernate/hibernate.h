// Bandwidth accounting and hibernation. Main thread only.
//
// So far: whether accounting is configured, its housekeeping at state
// saves, and the relay's shutdown on interrupt.
//
// Not built yet: accounting; with nothing accounted there is no quota to
// run out of, so the process is always awake. The hibernation states
// arrive with accounting.
#pragma once

#include <cstddef>
#include <ctime>

struct or_options_t;
struct or_state_t;

// True when AccountingMax is set.
bool accounting_is_enabled(const or_options_t *options);
// Reads AccountingStart; with VALIDATE_ONLY 0 the accounting period is set
// from it. 0, or -1 after a warning. Now: AccountingStart is not read
// (accounting keeps no period), so always 0.
int accounting_parse_options(const or_options_t *options, int validate_only);
// Starts or continues the accounting interval that holds NOW. Now: no
// interval is kept, nothing to do.
void configure_accounting(time_t now);
// Accounting bookkeeping done whenever the state is saved.
void accounting_run_housekeeping(time_t now);

// Begins the relay's delayed shutdown on an interrupt: stop accepting
// connections, wait ShutdownWaitLength, then exit; a second interrupt
// exits at once.
void hibernate_begin_shutdown(void);

// One step of the accounting and hibernation state machine, run once a
// second, after every options change and from the wake-up event. Now:
// nothing to decide, the process stays awake.
void consider_hibernation(time_t now);
// True while hibernating in any form or shutting down. Now: always false.
bool we_are_hibernating(void);
// Copies the accounting counters into STATE (on reload and at clean-up
// when accounting is enabled). Always 0. Now: no counters, STATE is left
// as it is.
int accounting_record_bandwidth_usage(time_t now, or_state_t *state);
// Frees the wake-up event and returns to the initial state at exit. Now:
// nothing to free.
void accounting_free_all(void);
// True while fully hibernating (not merely refusing new work) or shut
// down. Now: always false.
bool we_are_fully_hibernating(void);
// Counts N_READ and N_WRITTEN bytes over SECONDS against the accounting
// period. Now: nothing is accounted.
void accounting_add_bytes(size_t n_read, size_t n_written, int seconds);

// ---- The controller's questions ----
struct control_connection_t;
// Answers GETINFO accounting/... (helper contract of control_getinfo.h).
// Now: accounting/enabled and accounting/hibernating ("awake"); the
// interval and byte counts have no answer until accounting exists.
int getinfo_helper_accounting(control_connection_t *conn,
                              const char *question, char **answer,
                              const char **errmsg);
