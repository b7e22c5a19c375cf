// Events sent to controllers. Main thread only.
//
// No controller can connect yet: bootstrap progress, changed options and
// handled signals are reported to nobody.
// Not built yet: controllers and their event subscriptions; every event
// below reaches nobody.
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

struct circuit_build_times_t;

// Kinds of the BUILDTIMEOUT_SET event.
enum buildtimeout_set_event_t {
  BUILDTIMEOUT_SET_EVENT_COMPUTED = 0,
  BUILDTIMEOUT_SET_EVENT_RESET = 1,
  BUILDTIMEOUT_SET_EVENT_SUSPENDED = 2,
  BUILDTIMEOUT_SET_EVENT_DISCARD = 3,
  BUILDTIMEOUT_SET_EVENT_RESUME = 4,
};

// Tells controllers that the build-time model CBT (borrowed) changed its
// timeouts, for the reason KIND. Now: nobody listens.
void cbt_control_event_buildtimeout_set(const circuit_build_times_t *cbt,
                                        buildtimeout_set_event_t kind);
