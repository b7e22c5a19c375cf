// Periodic events: the named jobs of the main loop that run by role
// (client, relay, authority, onion service, ...) on their own schedule.
// Main thread only.
//
// Now: the table of periodic events does not exist yet (the state-saving
// event of mainloop.h runs on its own), so there is nothing to enable,
// disable or rescan.
#pragma once

struct or_options_t;

// Re-evaluates which periodic events run for the roles OPTIONS give;
// called after every successful options change. Now: nothing.
void periodic_events_on_new_options(const or_options_t *options);
// Makes the main loop re-evaluate which periodic events are enabled.
// Now: nothing.
void schedule_rescan_periodic_events(void);
