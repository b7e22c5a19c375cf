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

// Refreshes the cached wall-clock time (approx_time) to NOW and notices
// how the wall clock moved since the last call: a step of 20 seconds or
// more moves the last user activity along (while participating); a step
// back of more than 100 seconds, a forward step of 100 seconds or more
// that the monotonic clock did not take too, and any forward step of an
// hour or more tell the circuit layer its circuits may be dead; only
// smaller forward steps count as uptime. Called before every periodic
// event, by the read and write handlers and on reload.
void update_current_time(time_t now);
// Seconds of uptime counted by update_current_time; reset_uptime starts
// again from 0 (an address change, all directory servers unreachable,
// hibernation).
long get_uptime(void);
void reset_uptime(void);

// Creates the post-loop events (serving linked connections, closing and
// freeing marked objects at the end of each turn) when they do not exist
// yet. Needs the event base; called before the main loop.
void initialize_mainloop_events(void);
// Runs the end-of-turn close pass (circuits and channels marked something).
void mainloop_schedule_postloop_cleanup(void);

// True when network activity is disabled: the DisableNetwork option of
// the options last acted on (netstatus_set_options), or hibernation.
bool net_is_disabled(void);
// True when no socket may be opened at all: DisableNetwork, or full
// hibernation.
bool net_is_completely_disabled(void);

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

// Directory information arrived at NOW (FROM_CACHE: loaded from the
// cache; SUPPRESS_LOGS: quietly): the guard lists are brought up to date
// (circuits stop taking streams when they changed); without enough to
// build circuits that is logged ("I learned some more directory
// information, ...") and descriptors are fetched; with enough, downloads
// and a relay's reachability tests are launched as the options ask.
void directory_info_has_arrived(time_t now, int from_cache,
                                int suppress_logs);
// No directory server can be reached: the uptime starts again from 0 and,
// after the current callback, every client stream waiting for a circuit
// is failed ("Is your network connection down? ...") and controllers hear
// DIR_ALL_UNREACHABLE.
void directory_all_unreachable(time_t now);
// Our IP address changed (ON_CLIENT_CONN: noticed on an outgoing client
// connection): a client makes new client keys; a relay forgets its uptime
// and reachability, refreshes its bridge lines and rebuilds its
// descriptor (retesting its bandwidth after six hours up); a relay also
// restarts its resolver's correctness checks.
void ip_address_changed(int on_client_conn);
// The exit resolver's name servers changed: a relay restarts its
// resolver's correctness checks.
void dns_servers_relaunch_checks(void);
// Frees the notification events (exit).
void mainloop_notify_free_all(void);
