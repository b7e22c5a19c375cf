// Log messages as controller events: the callback log that turns log lines
// into the DEBUG..ERR events of the control port, its severity window, and
// the queue of pending controller events. Main thread only, except that
// the logging system may call control_event_logmsg_pending from any
// thread.
//
// Not built yet: no controller can subscribe (the control port arrives
// with its subsystem), so the window admits errors only and nothing is
// queued.
#pragma once

#include "lib/err/log_levels.h"

// Creates the queue of pending controller events; calling it again creates
// only what is missing. Now: there is no queue to create.
void control_initialize_event_queue(void);
// The log callback added by the options module: turns a message into a
// controller event when a controller subscribed to its severity. Now:
// nothing subscribes.
void control_event_logmsg(int severity, log_domain_mask_t domain,
                          const char *msg);
// The logging system's notice that messages from other threads wait for
// the callback. Now: they are delivered with the next message logged on
// the main thread.
void control_event_logmsg_pending(void);
// Sets the callback log's severity window to what controllers subscribed
// to: errors only while no log event is subscribed (always, now).
void control_adjust_event_log_severity(void);
// Suspends / resumes turning log messages into controller events, around
// work whose own log lines must not reach a controller (which could
// re-enter it). Now: nothing is turned into events either way.
void disable_control_logging(void);
void enable_control_logging(void);
