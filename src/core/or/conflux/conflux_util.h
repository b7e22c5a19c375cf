// The helpers that let the legs of a multipath set look like one circuit
// to streams and to the relay-cell road: the room to send, the hop a
// message goes to or must come from, stream lists and usage fields shared
// by all legs, consistency checks, and what controllers see of a leg.
// Main thread only.
#pragma once

#include <cstdint>

struct circuit_t;
struct conflux_t;
struct crypt_path_t;
struct edge_connection_t;
struct origin_circuit_t;
struct smartlist_t;

// DATA cells the stream packager may send now on CIRC (to CPATH at an
// origin): 0 for a circuit marked for close; on a set, the room of the
// leg the scheduler would use next (0 when none).
int circuit_get_package_window(circuit_t *circ, crypt_path_t *cpath);
// The hop messages of CIRC go to: the last hop of an origin circuit, null
// for a relay circuit (and for a null CIRC, a bug report).
crypt_path_t *conflux_get_destination_hop(circuit_t *circ);
// Whether a multipath message on CIRC came from where it must: the last
// hop (CPATH) at an origin; at a relay (CPATH null) only when CIRC goes
// no further.
bool conflux_validate_source_hop(circuit_t *circ, crypt_path_t *cpath);
// Whether a message from CPATH (null on a relay circuit) may belong to
// stream CONN: its own hop, or on a set the last hop of any leg.
bool edge_uses_cpath(const edge_connection_t *conn, const crypt_path_t *cpath);
// Whether LAYER_HINT is the last hop of CIRC (of a set: the last hop of
// one of its legs).
bool relay_crypt_from_last_hop(const origin_circuit_t *circ,
                               const crypt_path_t *layer_hint);

// ---- Half-closed streams ----
// The largest RTT estimate of STREAM's circuit (over all legs of a set;
// its hop's, on an origin circuit without its own state), in
// microseconds; 0 without estimates.
uint64_t edge_get_max_rtt(const edge_connection_t *stream);
// Gives every leg of CIRC's set the half-closed list HALF_STREAMS.
// Nothing for a circuit without a set.
void conflux_update_half_streams(origin_circuit_t *circ,
                                 smartlist_t *half_streams);

// ---- Checks (they only report) ----
// Every leg of CFX holds the same stream lists as the first.
void conflux_validate_stream_lists(const conflux_t *cfx);
// Every leg is sound, and no more than cfx_num_legs_set have an RTT.
void conflux_validate_legs(const conflux_t *cfx);

// ---- Controllers ----
// CIRC's pending nonce, else its set's nonce (32 bytes), else null.
const uint8_t *conflux_get_nonce(const circuit_t *circ);
// CIRC's leg RTT in microseconds; 0 without a set.
uint64_t conflux_get_circ_rtt(const circuit_t *circ);
