// The main loop: running it until a shutdown is asked for. Its periodic
// work lives in mainloop_periodic.h. Main thread only.
//
// Process-wide notifications (directory information, address
// changes, completed circuits) come through here too.
#pragma once

#include <ctime>

// Frees the main loop's events and disconnects the periodic events
// (exit).
void mainloop_free_all(void);

// Runs the event loop until vek_shutdown_event_loop_and_exit is called;
// returns the exit code given there (0 for a clean exit), or -1 when the
// loop fails.
int do_main_loop(void);
// Asks the running loop to stop after the current callback with EXIT_CODE
// and arms a 10-second watchdog. Returns at once.
void vek_shutdown_event_loop_and_exit(int exit_code);
// True while a shutdown was asked for and has not finished.
bool vek_event_loop_shutdown_is_pending(void);

// Refreshes the cached wall-clock time (approx_time) to NOW.
void update_current_time(time_t now);

// Creates the post-loop events (closing and freeing marked connections at
// the end of each turn) when they do not exist yet. Needs the event base;
// called once before the main loop.
void initialize_mainloop_events(void);

// True when network activity is disabled. Now: the DisableNetwork option
// of the options last acted on (netstatus_set_options); hibernation will
// count too once the relay accounts bandwidth.
bool net_is_disabled(void);

// Whether a circuit was completed since start-up or since circuits were
// last assumed broken; the circuit code sets it, option changes and clock
// jumps clear it.
bool have_completed_a_circuit(void);
void note_that_we_completed_a_circuit(void);
void note_that_we_maybe_cant_complete_circuits(void);

// Zeroes the main-loop statistics counters (MainloopStats). Now: the loop
// does not count its passes yet; nothing to zero.
void reset_main_loop_counters(void);

// Directory information became available at NOW (FROM_CACHE: loaded from
// the cache; SUPPRESS_LOGS: quietly). Now: nothing, since the guard lists,
// descriptor downloads and reachability tests it drives are not built yet.
void directory_info_has_arrived(time_t now, int from_cache,
                                int suppress_logs);
// Our IP address changed (ON_CLIENT_CONN: noticed on an outgoing client
// connection). Now: nothing, since the relay state it resets (uptime,
// reachability, descriptor) is not built yet.
void ip_address_changed(int on_client_conn);
