// Log messages as controller events: the callback log that turns log lines
// into the DEBUG..ERR events of the control port (and warnings in the BUG
// domain into STATUS_GENERAL events), its severity window, and the switch
// that keeps log lines about control connections away from controllers.
// Main thread only, except that the logging system may call
// control_event_logmsg_pending from any thread.
#pragma once

#include "lib/err/log_levels.h"

// The log callback added by the options module: turns a message logged on
// the main thread into the events subscribed for its severity.
void control_event_logmsg(int severity, log_domain_mask_t domain,
                          const char *msg);
// The logging system's notice that deferred messages wait for the
// callback: on the main thread it schedules the flush that delivers them;
// other threads' messages wait for the main thread's next flush.
void control_event_logmsg_pending(void);
// Sets the callback log's severity window to what controllers subscribed
// to (STATUS_GENERAL widens it to notice..err); errors only while no log
// event is subscribed.
void control_adjust_event_log_severity(void);
// Suspends / resumes turning log messages into controller events, around
// work whose own log lines must not reach a controller (which could
// re-enter it). Nests; resuming more often than suspending is fatal.
void disable_control_logging(void);
void enable_control_logging(void);
