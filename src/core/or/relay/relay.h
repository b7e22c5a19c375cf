// The road of relay cells through circuits: receiving (one layer off, then
// passed on or recognised and delivered), sending what this node
// originates, packaging stream input into DATA cells, and the per-circuit
// cell queues. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/or/relay/relay_msg.h"
#include "lib/err/vekerr.h"

struct cell_queue_t;
struct cell_t;
struct channel_t;
struct circuit_t;
struct crypt_path_t;
struct edge_connection_t;
struct networkstatus_t;
struct origin_circuit_t;
struct packed_cell_t;

// Directions of a cell on a circuit.
enum cell_direction_t : int {
  CELL_DIRECTION_IN = 1,   // toward the origin
  CELL_DIRECTION_OUT = 2,  // away from the origin
};

// Receiving. Each returns 0, or a negative circuit end reason (-1
// protocol, -2 internal, -5 resource limit) for the caller to close the
// circuit with.
// Processes a RELAY or RELAY_EARLY CELL arriving on CIRC in DIRECTION.
int circuit_receive_relay_cell(cell_t *cell, circuit_t *circ,
                               cell_direction_t direction);
// The stream of CIRC that MSG (from LAYER_HINT at an origin) is for, or
// null.
edge_connection_t *relay_lookup_conn(circuit_t *circ, const relay_msg_t *msg,
                                     cell_direction_t direction,
                                     crypt_path_t *layer_hint);
// The first step of every recognised message: the zero-stream-id check,
// the circuit DATA window, then handling in order. CONN and LAYER_HINT
// may be null.
int connection_edge_process_relay_cell(const relay_msg_t *msg,
                                       circuit_t *circ,
                                       edge_connection_t *conn,
                                       crypt_path_t *layer_hint);
// Handles MSG in order: reports it to the padding machines, sends
// messages for a stream that is not open yet to
// connection_edge_process_relay_cell_not_open, and dispatches the rest.
// 0, or a negative circuit close reason.
int connection_edge_process_ordered_relay_cell(const relay_msg_t *msg,
                                               circuit_t *circ,
                                               edge_connection_t *conn,
                                               crypt_path_t *layer_hint);
// Dispatches MSG by its relay command (OPTIMISTIC: DATA for an exit stream
// that is not connected yet). Messages in the wrong place are dropped with
// a protocol warning; 0, or a negative circuit close reason.
int handle_relay_msg(const relay_msg_t *msg, circuit_t *circ,
                     edge_connection_t *conn, crypt_path_t *layer_hint,
                     bool optimistic);
// A message for stream CONN, which exists but is not open: the answer to
// a client's BEGIN or RESOLVE, or an END for an exit stream still
// connecting. 0, or a negative circuit close reason.
int connection_edge_process_relay_cell_not_open(const relay_msg_t *msg,
                                                circuit_t *circ,
                                                edge_connection_t *conn,
                                                crypt_path_t *layer_hint);
// The package window of CIRC (toward LAYER_HINT at an origin) opened:
// restarts reading its streams and shares the window among those with
// input.
void circuit_resume_edge_reading(circuit_t *circ, crypt_path_t *layer_hint);

// Sending. Encodes a relay message of RELAY_COMMAND with PAYLOAD on CIRC
// for stream STREAM_ID (0: none), to hop LAYER_HINT of an origin circuit
// (null on a relay circuit), encrypts and queues it; FILENAME and LINENO
// name the caller. 0, or -1 when CIRC is closed or closing (the caller
// must not use it further).
int relay_send_command_from_edge_(uint16_t stream_id, circuit_t *circ,
                                  uint8_t relay_command, const char *payload,
                                  size_t payload_len,
                                  crypt_path_t *layer_hint,
                                  const char *filename, int lineno);
#define relay_send_command_from_edge(stream_id, circ, relay_command, payload, \
                                     payload_len, layer_hint)                 \
  relay_send_command_from_edge_((stream_id), (circ), (relay_command),         \
                                (payload), (payload_len), (layer_hint),       \
                                VEK_SHORT_FILE_, __LINE__)
// Sends a relay message on CONN's circuit with its stream id and hop. 0,
// or -1 when the stream or its circuit is gone or closing.
int connection_edge_send_command(edge_connection_t *conn,
                                 uint8_t relay_command, const char *payload,
                                 size_t payload_len);
// Encrypts the encoded CELL for DIRECTION (up to hop LAYER_HINT at an
// origin) and queues it. 1 queued, 0 dropped, -1 error.
int circuit_package_relay_cell(cell_t *cell, circuit_t *circ,
                               cell_direction_t direction,
                               crypt_path_t *layer_hint, uint16_t stream_id,
                               const char *filename, int lineno);

// Stream input. Packages CONN's pending input into DATA cells while the
// windows allow (PACKAGE_PARTIAL: also a last short cell), at most
// *MAX_CELLS cells when given (decremented). 0, or -1 when CONN has no
// circuit (its end reason is then set).
int connection_edge_package_raw_inbuf(edge_connection_t *conn,
                                      int package_partial, int *max_cells);
// When the package window of LAYER_HINT (origin) or of CIRC (exit side)
// is closed, stops reading the streams that use it: 1; else 0.
int circuit_consider_stop_edge_reading(circuit_t *circ,
                                       crypt_path_t *layer_hint);
// Clears CIRC's sufficiently-random mark and starts a new countdown of
// 50..99 DATA cells to the next cell that must carry random padding.
void circuit_reset_sendme_randomness(circuit_t *circ);

// ---- Per-circuit cell queues, flushing and memory reclaim.
// Every queued cell is one packed cell (core/or/relay/cell_queue.h) charged at
// packed_cell_mem_cost bytes. Queue limits come from the consensus; past
// the high watermark the streams feeding a queue stop reading, and start
// again once flushing brings it to the low watermark.

// Queues CELL on CIRC toward CHAN in DIRECTION (OUT: the n_chan queue, IN:
// an OR circuit's p_chan queue); STREAM_ID is the stream that produced it,
// 0 for forwarded and circuit-level cells. 1 queued, 0 dropped (CIRC is
// marked for close), -1 the queue is at its limit (the caller closes CIRC).
int append_cell_to_circuit_queue(circuit_t *circ, channel_t *chan,
                                 cell_t *cell, cell_direction_t direction,
                                 uint16_t stream_id);
// Stops (BLOCK) or restarts the streams feeding CIRC's queue toward CHAN,
// only the one with STREAM_ID when that is not 0.
void set_circuit_blocked_on_chan(circuit_t *circ, channel_t *chan, bool block,
                                 uint16_t stream_id);
// Writes up to MAX cells to CHAN, each the next that CHAN's multiplexer
// picks: a queued DESTROY or the head of a circuit's queue; the number
// written. A write failure marks CHAN for close and is not counted.
int channel_flush_from_first_active_circuit(channel_t *chan, int max);
// The command byte of CELL on a link with or without wide circuit ids.
uint8_t packed_cell_get_command(const packed_cell_t *cell, bool wide_circ_ids);
// Frees the cells CIRC has queued toward CHAN.
void circuit_clear_cell_queue(circuit_t *circ, channel_t *chan);
// Tells CIRC's multiplexer toward DIRECTION how many cells CIRC queues.
void update_circuit_on_cmux_(circuit_t *circ, cell_direction_t direction,
                             const char *file, int lineno);
#define update_circuit_on_cmux(circ, direction) \
  update_circuit_on_cmux_((circ), (direction), VEK_SHORT_FILE_, __LINE__)

void cell_queue_init(cell_queue_t *queue);
// Frees every cell of QUEUE and empties it.
void cell_queue_clear(cell_queue_t *queue);
// Bytes charged for one queued cell (528).
size_t packed_cell_mem_cost(void);

// Queue limits toward the next hop (OUT) and the previous hop (IN), and
// the watermarks at which streams stop and restart reading. The limits are
// reread by relay_consensus_has_changed; the watermarks by the
// congestion-control consensus update.
extern int32_t max_circuit_cell_queue_size;
extern int32_t max_circuit_cell_queue_size_out;
extern int32_t cell_queue_highwatermark;
extern int32_t cell_queue_lowwatermark;
// Re-reads the queue limits from NS (the defaults when null).
void relay_consensus_has_changed(const networkstatus_t *ns);

// Times a queue limit was hit, and of those the outbound ones on relay
// circuits.
extern uint64_t stats_n_circ_max_cell_reached;
extern uint64_t stats_n_circ_max_cell_outq_reached;
// Bytes removed by the memory reclaim, per kind of holder.
extern uint64_t oom_stats_n_bytes_removed_cell;
extern uint64_t oom_stats_n_bytes_removed_hsdir;
extern uint64_t oom_stats_n_bytes_removed_geoip;
extern uint64_t oom_stats_n_bytes_removed_dns;

// Set to 1 when queued memory passed MaxMemInQueues inside a callback; the
// main loop then breaks and calls cell_queues_reclaim_memory.
extern uint8_t mainloop_must_free_memory;
// Bytes held by every packed cell.
size_t cell_queues_get_total_allocation(void);
// Sums the memory of queues, buffers and caches. Below three quarters of
// MaxMemInQueues: 0. At or above it: with RECLAIM_NOW, prunes the caches
// and runs the circuit killer, else sets mainloop_must_free_memory and
// breaks the loop; 1. In between: 0 (pressure is noted).
int cell_queues_check_reclaim_impl(bool reclaim_now);
// The main loop's reclaim after mainloop_must_free_memory was set.
void cell_queues_reclaim_memory(void);
// Whether memory pressure was seen in the last 1800 seconds.
bool have_been_under_memory_pressure(void);
// Logs at SEVERITY (domain MM) how many cells the circuit queues hold:
// "%d cells allocated on %d circuits. %d cells leaked.".
void dump_cell_pool_usage(int severity);
