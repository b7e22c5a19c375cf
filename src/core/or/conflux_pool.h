// The pools of multipath circuit sets (linked and being linked, on the
// client and the exit side). The pools own their sets. Main thread only.
//
// Not built yet: no set is ever made, so the pools stay empty; multipath
// circuits arrive with conflux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct circuit_t;
struct conflux_t;
struct edge_connection_t;
struct entry_connection_t;
struct or_circuit_t;
struct origin_circuit_t;
struct crypt_path_t;
struct relay_msg_t;
struct smartlist_t;

// Tells the pools that the final teardown has begun, so closing circuits
// no longer try to relink their sets.
void conflux_notify_shutdown(void);
// Frees every set at exit, after all circuits are gone.
void conflux_pool_free_all(void);

// Circuits and their sets. Now: no circuit belongs to a set.
// Adds the middle hops of CIRC's set to EXCLUDED (of node_t).
void conflux_add_middles_to_exclude_list(const origin_circuit_t *circ,
                                         smartlist_t *excluded);
// CIRC, a leg of a set, closes / is about to be freed / finished building.
void conflux_circuit_has_closed(circuit_t *circ);
void conflux_circuit_about_to_free(circuit_t *circ);
void conflux_circuit_has_opened(origin_circuit_t *circ);
// Whether set CFX has a leg that can send now. Now: no set exists; true.
bool conflux_can_send(conflux_t *cfx);
// Bytes held by every set's out-of-order queue. Now: 0.
uint64_t conflux_get_total_bytes_allocation(void);
// The memory reclaim asks for BYTES_TO_REMOVE: logs the total and frees
// nothing (the circuit killer counts a set's queue against its circuits);
// 0.
size_t conflux_handle_oom(size_t bytes_to_remove);
// Bytes held for CIRC's set in its out-of-order queue. Now: 0.
uint64_t conflux_get_circ_bytes_allocation(const circuit_t *circ);
// The first linked set circuit CONN may use at NOW. Now: null.
origin_circuit_t *conflux_get_circ_for_conn(const entry_connection_t *conn,
                                            time_t now);
// Launches the set legs predicted to be needed at NOW.
void conflux_predict_new(time_t now);
// Copies CIRC's stream and isolation fields to the other legs of CFX.
void conflux_sync_circ_fields(conflux_t *cfx, const origin_circuit_t *circ);
// Copies a new stream-list head of CIRC to the other legs.
void conflux_update_p_streams(origin_circuit_t *circ,
                              edge_connection_t *stream);
void conflux_update_n_streams(or_circuit_t *circ, edge_connection_t *stream);
void conflux_update_resolving_streams(or_circuit_t *circ,
                                      edge_connection_t *stream);

// Linking messages received on CIRC (from LAYER_HINT at a client): LINK
// at an exit, LINKED at a client, LINKED_ACK at an exit. Now: multipath is
// never enabled, so each closes CIRC with reason VEKPROTOCOL; LINK also
// logs at notice, at most every 10 minutes, that the circuit did not
// negotiate congestion control.
void conflux_process_link(circuit_t *circ, const relay_msg_t *msg);
void conflux_process_linked(circuit_t *circ, crypt_path_t *layer_hint,
                            const relay_msg_t *msg);
void conflux_process_linked_ack(circuit_t *circ);
