// Using origin circuits for streams and letting circuits go: which open or
// building circuit may carry a waiting stream and which is best, launching
// (or cannibalizing) a circuit for it, keeping clean circuits ready for
// predicted use, counting build failures against the launch limit, and
// expiring circuits that take too long to build, wait too long for a
// better guard, or sit idle. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

struct circuit_guard_state_t;
struct circuit_t;
struct entry_connection_t;
struct extend_info_t;
struct or_options_t;
struct origin_circuit_t;
struct or_options_t;

// ---- Choosing a circuit for a stream ----------------------------------------

// Whether CIRC may carry the stream CONN for PURPOSE at NOW (MUST_BE_OPEN:
// only an open circuit with a channel; NEED_UPTIME: only a stable plan;
// NEED_INTERNAL: the plan's internal bit must equal it).
bool circuit_is_acceptable(const origin_circuit_t *circ,
                           const entry_connection_t *conn, int must_be_open,
                           uint8_t purpose, int need_uptime, int need_internal,
                           time_t now);
// The best acceptable circuit for CONN, or null. PURPOSE is 5, 7, 12, 13
// or 20.
origin_circuit_t *circuit_get_best(const entry_connection_t *conn,
                                   int must_be_open, uint8_t purpose,
                                   int need_uptime, int need_internal);
// For the waiting stream CONN (state 8): 1 with an open circuit in *CIRCP;
// 0 when it must wait (*CIRCP then holds the circuit being built for it,
// or null); -1 when the stream must be closed.
int circuit_get_open_circ_or_launch(entry_connection_t *conn, uint8_t purpose,
                                    origin_circuit_t **circp);

// ---- Launching -------------------------------------------------------------

// A new or cannibalized circuit of PURPOSE (to EI when given) with the
// launch FLAGS (LAUNCH_*), or null. GUARD_STATE: the first hop's guard
// claim (may be null).
origin_circuit_t *circuit_launch(uint8_t purpose, int flags);
origin_circuit_t *circuit_launch_by_extend_info(uint8_t purpose,
                                                extend_info_t *ei, int flags);
origin_circuit_t *circuit_launch_by_extend_info_with_guard(
    uint8_t purpose, extend_info_t *ei, int flags,
    circuit_guard_state_t *guard_state);
// Once a second: retries waiting streams, expires old circuits and
// launches at most one circuit that predicted use needs at NOW.
void circuit_build_needed_circs(time_t now);
// Clears the count of circuits that failed to build; TIMEOUT: the period
// ended, so remember whether it had more than 5 failures.
void circuit_reset_failure_count(int timeout);
// Whether enough testing circuits are open for the bandwidth self-test,
// or it already started.
bool circuit_enough_testing_circs(void);
// Lets the relay start its bandwidth self-test again.
void reset_bandwidth_test(void);
// Whether ADDRESS matches an entry of OPTIONS' TrackHostExits (may be
// null): ".suffix" entries match sub-domains and the name itself, "."
// matches everything, others match exactly; case is ignored.
bool hostname_in_track_host_exits(const or_options_t *options,
                                  const char *address);

// ---- Purpose and usability --------------------------------------------------

// Changes CIRC's purpose to NEW_PURPOSE on the same side (origin or
// relay), leaving any multipath set it no longer fits, and tells
// controllers and padding machines.
void circuit_change_purpose(circuit_t *circ, uint8_t new_purpose);
// No new stream may attach to CIRC; it counts as dirty for too long.
void mark_circuit_unusable_for_new_conns(origin_circuit_t *circ);

// ---- Opening, failing and expiry ---------------------------------------------

// CIRC finished building: tells the controller and does its purpose's
// work (attaching streams, onion-service hooks, relay self-tests).
void circuit_has_opened(origin_circuit_t *circ);
// CIRC failed to build (freed before it opened): counts the failure
// against the launch limit and tells those who care.
void circuit_build_failed(origin_circuit_t *circ);
// Whether CIRC's build may feed the build-time model: never opened, a
// plan of at least 3 hops, fewer than 4 hops open.
bool circuit_timeout_want_to_count_circ(const origin_circuit_t *circ);
// Milliseconds CIRC may take to build before expiry stops waiting for
// it: the model's build timeout, widened for its purpose and for plans of
// more than three hops.
double circuit_build_allowance_ms(const origin_circuit_t *circ);
// Abandons building circuits past their purpose's cutoff, relaxes the
// timeout while no circuit has opened, and keeps slow ones for
// measurement.
void circuit_expire_building(void);
// Closes origin circuits that waited too long for a better guard.
void circuit_expire_waiting_for_better_guard(void);
// At most once per NewCircuitPeriod: starts a new failure period and
// closes client circuits that are dirty too long or idle too long.
void circuit_expire_old_circs_as_needed(time_t now);
// Closes relayed client circuits that carried nothing for 60 seconds.
void circuit_expire_old_circuits_serverside(time_t now);
// The wall clock jumped by SECONDS_ELAPSED (WAS_IDLE: the process was
// merely idle that long): circuits may no longer work. Logs it (a warning
// on a relay, a notice on a client), tells controllers, clears the
// completed-circuit flag, closes clean origin circuits and makes dirty
// ones unusable; after a jump back every periodic event runs again a
// second later.
void circuit_note_clock_jumped(int64_t seconds_elapsed, bool was_idle);
// Logs the one-hop circuits older than AGE seconds with their streams.
void circuit_log_ancient_one_hop_circuits(int age);

// ---- Valid-data counters ------------------------------------------------------

// A relay message with a body of RELAY_BODY_LEN bytes (at most 498) was
// read from / sent on CIRC as valid data: its body counts as delivered,
// the rest of the cell's room as overhead (saturating).
void circuit_read_valid_data(origin_circuit_t *circ, uint16_t relay_body_len);
void circuit_sent_valid_data(origin_circuit_t *circ, uint16_t relay_body_len);

// ---- Streams on circuits ----
struct crypt_path_t;
struct entry_connection_t;
struct edge_connection_t;
// Finds or launches a circuit for the waiting CONN (state 8) and, once one
// is open, attaches it and sends BEGIN or RESOLVE. 1 attached, 0 still
// waiting, -1 the caller must close the stream (too old, requested exit
// unusable, duplicate consensus fetch).
int connection_ap_handshake_attach_circuit(entry_connection_t *conn);
// Attaches CONN to the open CIRC, exiting at hop CPATH (null: the last),
// and sends BEGIN or RESOLVE. 1 sent, -1 sending failed.
int connection_ap_handshake_attach_chosen_circuit(entry_connection_t *conn,
                                                  origin_circuit_t *circ,
                                                  crypt_path_t *cpath);
// Removes CONN from CIRC's stream lists.
void circuit_detach_stream(circuit_t *circ, edge_connection_t *conn);
// CIRC became usable: retries the waiting streams, and again after
// forgetting an isolation that its stream did not use.
void circuit_try_attaching_streams(origin_circuit_t *circ);
// The isolation record: forget it (the credentials are overwritten),
// copy SRC's onto DST, propagate CIRC's to the other legs of its
// multipath set.
void circuit_reset_isolation(origin_circuit_t *circ);
void circuit_copy_isolation(origin_circuit_t *dst, const origin_circuit_t *src);
void circuit_sync_isolation(origin_circuit_t *circ);
