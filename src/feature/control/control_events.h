// Events sent to controllers. Main thread only.
//
// Not built yet: no controller can connect, so bootstrap progress, changed
// options and handled signals are reported to nobody.
#pragma once

#include <cstdint>

// Bootstrap phases as reported to controllers.
enum bootstrap_status_t {
  BOOTSTRAP_STATUS_UNDEF = -1,
  BOOTSTRAP_STATUS_STARTING = 0,
};

// Reports bootstrap progress; phase 0 starts the report over.
void control_event_bootstrap(bootstrap_status_t status, int progress);

struct config_line_t;
struct connection_t;

// Tells controllers which options changed (CHANGES: the new values).
void control_event_conf_changed(const config_line_t *changes);

// Emits a STATUS_SERVER event of SEVERITY (LOG_NOTICE, LOG_WARN or
// LOG_ERR) whose text is FORMAT with its arguments. 0 when sent (or
// nobody listens), -1 on failure. Now: nobody listens, 0.
int control_event_server_status(int severity, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Tells controllers that the signal SIG (a system signal number or one of
// the pseudo-signals 129-133) was handled.
void control_event_signal(uintptr_t sig);

// Whether a controller asked for an event sent once a second (bandwidth,
// circuit and stream bandwidth, cell statistics). Now: never.
bool control_any_per_second_event_enabled(void);
// Sends the once-a-second events to the controllers that asked. Now:
// nobody asked.
void control_per_second_events(void);

// Reports a bootstrap problem: WARN (the text), REASON (a control word),
// on CONN (may be null); DOWARN logs it at warn rather than info. Now:
// nobody listens.
void control_event_bootstrap_problem(const char *warn, const char *reason,
                                     const connection_t *conn, int dowarn);
// Sends CONN's CONN_BW event (bytes read and written since the last one)
// and resets its counters. 0. Now: nobody listens; 0.
int control_event_conn_bandwidth(connection_t *conn);
