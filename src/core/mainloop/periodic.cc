#include "core/mainloop/periodic.h"

void periodic_events_on_new_options(const or_options_t *options) {
  (void)options;
}

void schedule_rescan_periodic_events(void) {}

void rescan_periodic_events(const or_options_t *) {}
void periodic_events_connect_all(void) {}
void periodic_events_disconnect_all(void) {}
