#include "core/mainloop/periodic.h"

void periodic_events_on_new_options(const or_options_t *options) {
  (void)options;
}

void schedule_rescan_periodic_events(void) {}
