// Bandwidth accounting and hibernation. Main thread only.
//
// So far: whether accounting is configured, its housekeeping at state
// saves (nothing is accounted yet), and the relay's shutdown on interrupt.
#pragma once

#include <ctime>

struct or_options_t;

// True when AccountingMax is set.
bool accounting_is_enabled(const or_options_t *options);
// Accounting bookkeeping done whenever the state is saved.
void accounting_run_housekeeping(time_t now);

// Begins the relay's delayed shutdown on an interrupt: stop accepting
// connections, wait ShutdownWaitLength, then exit; a second interrupt
// exits at once.
void hibernate_begin_shutdown(void);
