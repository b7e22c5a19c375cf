// Events sent to controllers. Main thread only.
//
// No controller can connect yet: bootstrap progress, changed options and
// handled signals are reported to nobody.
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

// Tells controllers that the signal SIG (a system signal number or one of
// the pseudo-signals 129-133) was handled.
void control_event_signal(uintptr_t sig);
