// The main loop: its turns until a shutdown is asked for (the first exit
// code wins; a shutdown that hangs for 10 seconds is fatal), its pass
// counters, the delayed clean shutdown, the post-loop events and the
// teardown that lets a process run the loop again. Its periodic work lives
// in mainloop_periodic.h. Main thread only.
//
// Process-wide notifications (directory information, address changes,
// completed circuits) come through here too.
#pragma once

#include <cstdint>
#include <ctime>

// Frees the connection lists (not the connections: connection_free_all),
// disconnects the periodic events and forgets their handles, frees the
// main loop's events and timers, and resets its counters and flags, so
// that the loop can run again in this process (exit, embedding; the
// "mainloop" subsystem's shutdown).
void vek_mainloop_free_all(void);

// Runs the event loop turn after turn until vek_shutdown_event_loop_and_exit
// is called; returns the exit code given there (0 for a clean exit), or -1
// when the loop fails. The periodic events must be initialised; they are
// connected here and start one second after the loop.
int do_main_loop(void);
// What one turn's event-loop RESULT (0 ran, 1 nothing pending, -1 failed
// with ERROR as errno) means: 1 run another turn, 0 stop (a shutdown was
// asked for), -1 the loop failed. EINTR and EINPROGRESS are passing
// failures; any other error is logged. COUNT: MainloopStats counts the
// result.
int handle_event_loop_result(int result, int error, bool count);
// Asks the running loop to stop after the current callback with EXIT_CODE
// and arms the 10-second watchdog. Returns at once; a later call changes
// nothing.
void vek_shutdown_event_loop_and_exit(int exit_code);
// True while a shutdown was asked for and has not finished.
bool vek_event_loop_shutdown_is_pending(void);
// A clean exit (code 0) DELAY_SEC seconds from now; asking again moves the
// time ("Clean shutdown finished. Exiting.").
void mainloop_schedule_shutdown(int delay_sec);

// Refreshes the cached wall-clock time (approx_time) to NOW.
void update_current_time(time_t now);

// Creates the post-loop events (serving linked connections, closing and
// freeing marked objects at the end of each turn) when they do not exist
// yet. Needs the event base; called before the main loop.
void initialize_mainloop_events(void);
// Runs the end-of-turn close pass (circuits and channels marked something).
void mainloop_schedule_postloop_cleanup(void);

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

// The loop passes that ran, failed and found nothing to do, counted while
// MainloopStats is set; reset zeroes them.
void reset_main_loop_counters(void);
uint64_t get_main_loop_success_count(void);
uint64_t get_main_loop_error_count(void);
uint64_t get_main_loop_idle_count(void);

// The NEWNYM epoch: how many NEWNYMs were carried out. New client streams
// record it, and streams of different epochs never share a circuit; the
// NEWNYM command advances it.
unsigned get_signewnym_epoch(void);
void advance_signewnym_epoch(void);

// Directory information became available at NOW (FROM_CACHE: loaded from
// the cache; SUPPRESS_LOGS: quietly). Now: nothing, since the guard lists,
// descriptor downloads and reachability tests it drives are not built yet.
void directory_info_has_arrived(time_t now, int from_cache,
                                int suppress_logs);
// Our IP address changed (ON_CLIENT_CONN: noticed on an outgoing client
// connection). Now: nothing, since the relay state it resets (uptime,
// reachability, descriptor) is not built yet.
void ip_address_changed(int on_client_conn);
