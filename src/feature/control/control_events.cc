#include "feature/control/control_events.h"

// No controller can connect yet, so there is nobody to tell.
void control_event_bootstrap(bootstrap_status_t status, int progress) {
  (void)status;
  (void)progress;
}

void control_event_conf_changed(const config_line_t *changes) {
  (void)changes;
}

int control_event_server_status(int severity, const char *format, ...) {
  (void)severity;
  (void)format;
  return 0;
}

void control_event_signal(uintptr_t sig) { (void)sig; }

bool control_any_per_second_event_enabled(void) { return false; }

void control_per_second_events(void) {}

void control_event_bootstrap_problem(const char *, const char *,
                                     const connection_t *, int) {}

int control_event_conn_bandwidth(connection_t *) { return 0; }
