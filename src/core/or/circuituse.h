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

// ---- exitdns: streams leaving circuits (placeholder) ----
struct edge_connection_t;
// Removes CONN from CIRC's stream lists. Not built yet: only the relay
// side's lists (streams and resolving streams).
void circuit_detach_stream(circuit_t *circ, edge_connection_t *conn);
