// Using origin circuits for streams and letting circuits go: launching
// the circuits that are needed, and expiring circuits that take too long
// to build, wait too long for a better guard, or sit idle. Main thread
// only.
//
// Not built yet: circuits are built only when asked for by hand, so
// nothing is launched or expired here; a build failure is not acted upon,
// and a built circuit only tells the controller and lets waiting streams
// try again.
#pragma once

#include <cstdint>
#include <ctime>

struct circuit_t;
struct origin_circuit_t;
struct or_options_t;

// CIRC finished building and may be used: tells the controller it was
// built, notes that it opened once, and (general, directory-fetch and
// descriptor-upload circuits) lets waiting streams attach. Now: the
// purpose hooks of onion services, testing circuits and multipath legs do
// nothing.
void circuit_has_opened(origin_circuit_t *circ);
// Clears the count of circuits that failed to build (TIMEOUT: whether the
// count's period timed out). Now: no failure is counted; nothing to clear.
void circuit_reset_failure_count(int timeout);
// CIRC failed to build: blames the hop at fault and retries its streams.
void circuit_build_failed(origin_circuit_t *circ);
// Changes CIRC's purpose to NEW_PURPOSE on the same side (origin or
// relay) and tells controllers.
void circuit_change_purpose(circuit_t *circ, uint8_t new_purpose);
// No new stream may attach to CIRC.
void mark_circuit_unusable_for_new_conns(origin_circuit_t *circ);

// Closes origin circuits that have been building for too long.
void circuit_expire_building(void);
// Closes origin circuits that waited too long for a better guard.
void circuit_expire_waiting_for_better_guard(void);
// Launches the circuits that predicted use needs at NOW, and expires old
// unused ones.
void circuit_build_needed_circs(time_t now);
// Expires old unused origin circuits only (no directory information to
// build new ones).
void circuit_expire_old_circs_as_needed(time_t now);
// Closes relayed circuits that carried nothing for too long.
void circuit_expire_old_circuits_serverside(time_t now);
// The wall clock jumped by SECONDS_ELAPSED (WAS_IDLE: the process was
// merely idle that long): circuits may no longer work. Logs it (a warning
// on a relay, a notice on a client), tells controllers, clears the
// completed-circuit flag, closes clean origin circuits and makes dirty
// ones unusable; after a jump back every periodic event runs again a
// second later.
void circuit_note_clock_jumped(int64_t seconds_elapsed, bool was_idle);
// Lets the relay test its bandwidth again. Now: no bandwidth test runs,
// so there is nothing to re-arm.
void reset_bandwidth_test(void);

// A relay message with a body of RELAY_BODY_LEN bytes (at most 498) was
// read from / sent on CIRC as valid data: its body counts as delivered,
// the rest of the cell's room as overhead (saturating).
void circuit_read_valid_data(origin_circuit_t *circ, uint16_t relay_body_len);
void circuit_sent_valid_data(origin_circuit_t *circ, uint16_t relay_body_len);

// ---- attach: streams on circuits ----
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

// ---- attach: placeholders of circuit choice ----
// Finds an open circuit of DESIRED_PURPOSE for CONN, or launches one.
// 1 with *CIRCP open, 0 waiting (*CIRCP may name a circuit being built),
// -1 the stream must close. Not built yet: no circuit is chosen or
// launched; 0 with none.
int circuit_get_open_circ_or_launch(entry_connection_t *conn,
                                    uint8_t desired_purpose,
                                    origin_circuit_t **circp);
// Whether ADDRESS is one of the TrackHostExits entries ("." prefix: any
// name in that domain, and the domain itself).
bool hostname_in_track_host_exits(const or_options_t *options,
                                  const char *address);
