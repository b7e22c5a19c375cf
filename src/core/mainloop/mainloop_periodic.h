// The main loop's own periodic events (entropy, heartbeat, directory
// fetches, state saving, statistics, the once-a-second housekeeping, ...)
// and the rescans that enable the events of every module by the roles the
// options give. Main thread only.
#pragma once

#include <cstdint>

struct or_options_t;

// Registers the main loop's table and finds the events other modules
// reschedule. Once per run of the loop (the subsystem's initialize hook).
int initialize_periodic_events(void);
// True between initialize_periodic_events and
// periodic_events_free_mainloop_handles.
bool periodic_events_initialized(void);
// Disconnects every periodic event and forgets the handles and the
// initialised flag, so that the loop can start again (exit).
void periodic_events_free_mainloop_handles(void);

// The roles OPTIONS and the process state give (PERIODIC_ROLE_* bits).
uint32_t get_my_roles(const or_options_t *options);
// Enables and disables every connected event by the roles of OPTIONS
// (must be given) and whether the network is disabled.
void rescan_periodic_events(const or_options_t *options);
// The same, after the options changed.
void periodic_events_on_new_options(const or_options_t *options);
// Rescans from a main-loop event of its own, for callers that must not
// rescan in place.
void schedule_rescan_periodic_events(void);
// Makes the consensus and descriptor fetches run one second from now.
void reschedule_directory_downloads(void);
// Makes the state-saving event run one second from now (the state became
// dirty).
void reschedule_or_state_save(void);
// After the wall clock jumped: every enabled periodic event runs one
// second from now.
void reset_all_main_loop_timers(void);
