// The helpers that let the legs of a multipath set look like one circuit
// to streams and to the relay-cell road: the room to send, the hop a
// message goes to or must come from. Main thread only.
//
// Not built yet: no set is ever made (conflux_pool.h); every function
// answers for a circuit without a set, and the set branches give the
// least answer (no room, no matching hop).
#pragma once

#include <cstdint>

struct circuit_t;
struct crypt_path_t;
struct edge_connection_t;
struct origin_circuit_t;
struct smartlist_t;

// DATA cells the stream packager may send now on CIRC (to CPATH at an
// origin): 0 for a circuit marked for close.
int circuit_get_package_window(circuit_t *circ, crypt_path_t *cpath);
// The hop messages of CIRC go to: the last hop of an origin circuit, null
// for a relay circuit (and for a null CIRC, a bug report).
crypt_path_t *conflux_get_destination_hop(circuit_t *circ);
// Whether a message from CPATH (null on a relay circuit) may belong to
// stream CONN.
bool edge_uses_cpath(const edge_connection_t *conn, const crypt_path_t *cpath);

// ---- Half-closed streams ----
// The largest RTT estimate of STREAM's circuit (its hop's, on an origin
// circuit without its own state), in microseconds; 0 without estimates.
uint64_t edge_get_max_rtt(const edge_connection_t *stream);
// Gives every leg of CIRC's set the half-closed list HALF_STREAMS.
// Nothing for a circuit without a set.
void conflux_update_half_streams(origin_circuit_t *circ,
                                 smartlist_t *half_streams);
// Whether LAYER_HINT is the last hop of CIRC (of a set: the last hop of
// one of its legs).
bool relay_crypt_from_last_hop(const origin_circuit_t *circ,
                               const crypt_path_t *layer_hint);

// ---- Guards ----
// Appends to EXCLUDED (new 20-byte digests, owned by the list) the guard
// identities of the other legs of CIRC's set, which a new leg must not
// share. Now: no set exists, nothing is added.
void conflux_add_guards_to_exclude_list(const origin_circuit_t *circ,
                                        smartlist_t *excluded);
