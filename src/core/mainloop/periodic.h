// Periodic events: the named jobs of the main loop that run by role
// (client, relay, authority, onion service, ...) on their own schedule.
// Main thread only.
//
// Not built yet: the table of periodic events does not exist (the
// state-saving event of mainloop.h runs on its own), so there is nothing
// to connect, enable, disable or rescan.
#pragma once

struct or_options_t;

// Re-evaluates which periodic events run for the roles OPTIONS give;
// called after every successful options change. Now: nothing.
void periodic_events_on_new_options(const or_options_t *options);
// Makes the main loop re-evaluate which periodic events are enabled.
// Now: nothing.
void schedule_rescan_periodic_events(void);
// Enables and disables the periodic events by the roles OPTIONS give (one
// second after the loop starts, then on every rescan). Now: nothing.
void rescan_periodic_events(const or_options_t *options);
// Gives every periodic event its main-loop event / frees them (the loop
// starts / exits). Now: nothing.
void periodic_events_connect_all(void);
void periodic_events_disconnect_all(void);
