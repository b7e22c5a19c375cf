// The pools of multipath circuit sets, linked and being linked, on the
// client and the exit side; prebuilding client sets, launching legs, the
// link handshake (LINK, LINKED, LINKED_ACK), and what happens to a set
// when a leg closes or is freed. The pools own their sets; circuits point
// at their set (conflux) or carry a pending nonce while linking. Main
// thread only.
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

// ---- Life of the pools ----
// Creates the four pools (those missing). Start-up.
void conflux_pool_init(void);
// Tells the pools that the final teardown has begun, so closing legs are
// no longer replaced.
void conflux_notify_shutdown(void);
// Frees every set at exit, after all circuits are gone.
void conflux_pool_free_all(void);

// ---- Client: building sets ----
// Launches the sets the consensus asks a client to keep ready at NOW.
void conflux_predict_new(time_t now);
// CIRC, a leg being linked, finished building: sends its LINK.
void conflux_circuit_has_opened(origin_circuit_t *circ);
// The first leg of a linked set that new stream CONN may use at NOW, or
// null.
origin_circuit_t *conflux_get_circ_for_conn(const entry_connection_t *conn,
                                            time_t now, int need_internal);
// While CIRC (a leg being built) chooses its hops: adds to EXCLUDED the
// guards (new 20-byte digests, owned by the list) / the middles (node_t,
// borrowed) of its sister legs.
void conflux_add_guards_to_exclude_list(const origin_circuit_t *circ,
                                        smartlist_t *excluded);
void conflux_add_middles_to_exclude_list(const origin_circuit_t *circ,
                                         smartlist_t *excluded);

// ---- The link handshake ----
// LINK at an exit, LINKED at a client (from LAYER_HINT), LINKED_ACK at an
// exit, each received on CIRC. Protocol violations close CIRC.
void conflux_process_link(circuit_t *circ, const relay_msg_t *msg);
void conflux_process_linked(circuit_t *circ, crypt_path_t *layer_hint,
                            const relay_msg_t *msg);
void conflux_process_linked_ack(circuit_t *circ);

// ---- Closing ----
// CIRC, a leg (linked or being linked), is marked for close or leaves
// multipath by a purpose change.
void conflux_circuit_has_closed(circuit_t *circ);
// CIRC, a leg, is about to be freed.
void conflux_circuit_about_to_free(circuit_t *circ);
// Marks every leg of the sets of NONCE on that side for close (REASON for
// the linked legs, INTERNAL for legs still linking).
void conflux_mark_all_for_close(const uint8_t *nonce, bool is_client,
                                int reason);

// Logs CFX with its legs at SEVERITY (nothing for null).
void conflux_log_set(int severity, const conflux_t *cfx, bool is_client);

// ---- Helpers of linked sets used by the relay road and streams ----
// Whether set CFX has a leg that can send now (conflux_util.cc).
bool conflux_can_send(conflux_t *cfx);
// Bytes held by every set's out-of-order queue (conflux.cc).
uint64_t conflux_get_total_bytes_allocation(void);
// The memory reclaim asks for BYTES_TO_REMOVE: logs the total and frees
// nothing (the circuit killer counts a set's queue against its circuits);
// 0.
size_t conflux_handle_oom(size_t bytes_to_remove);
// Bytes held for CIRC's set in its out-of-order queue.
uint64_t conflux_get_circ_bytes_allocation(const circuit_t *circ);
// Copies CIRC's stream-id, dirtiness, idle and isolation fields to the
// other legs of CFX (conflux_util.cc).
void conflux_sync_circ_fields(conflux_t *cfx, const origin_circuit_t *circ);
// Gives every leg of CIRC's set the stream-list head STREAM.
void conflux_update_p_streams(origin_circuit_t *circ,
                              edge_connection_t *stream);
void conflux_update_n_streams(or_circuit_t *circ, edge_connection_t *stream);
void conflux_update_resolving_streams(or_circuit_t *circ,
                                      edge_connection_t *stream);
