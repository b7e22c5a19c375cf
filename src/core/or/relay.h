// The road of relay cells through circuits and the per-circuit cell
// queues. Main thread only.
//
// Not built yet: no circuit exists, so no cell is ever queued; what is
// queued by hand is counted on the channel multiplexers and flushed onto
// channels. The rest of the road arrives with the relay-cell subsystem.
#pragma once

struct networkstatus_t;
#include <cstddef>
#include <cstdint>

#include "lib/err/vekerr.h"

struct cell_queue_t;
struct cell_t;
struct channel_t;
struct circuit_t;
struct crypt_path_t;
struct origin_circuit_t;
struct packed_cell_t;

// Relay commands that extend a circuit by one hop and answer it (the
// old EXTENDED answers a CREATE_FAST relayed on).
inline constexpr uint8_t RELAY_COMMAND_EXTEND = 6;
inline constexpr uint8_t RELAY_COMMAND_DROP = 10;
inline constexpr uint8_t RELAY_COMMAND_EXTENDED = 7;
inline constexpr uint8_t RELAY_COMMAND_EXTEND2 = 14;
inline constexpr uint8_t RELAY_COMMAND_EXTENDED2 = 15;

// The layout of relay cells on a circuit or hop, as its handshake chose.
enum relay_cell_fmt_t : uint8_t {
  RELAY_CELL_FORMAT_CLASSIC = 0,
  RELAY_CELL_FORMAT_TAGGED = 1,
};

// Directions of a cell on a circuit.
enum cell_direction_t {
  CELL_DIRECTION_IN = 1,   // toward the origin
  CELL_DIRECTION_OUT = 2,  // away from the origin
};

// Logs at SEVERITY (domain MM) how many cells the circuit queues hold:
// "%d cells allocated on %d circuits. %d cells leaked.".
void dump_cell_pool_usage(int severity);

// Set to 1 when queued cells use too much memory and it must be reclaimed
// outside the callback that noticed (the loop breaks to do it).
extern uint8_t mainloop_must_free_memory;
// Runs the out-of-memory handler over the queues and clears
// mainloop_must_free_memory. Now: no cell is queued; the flag is cleared.
void cell_queues_reclaim_memory(void);

// The relay-cell road. Now: no circuit exists, so nothing is queued,
// received or sent.
// Queues CELL on CIRC toward CHAN in DIRECTION (STREAM_ID: the stream
// that produced it, 0 for none). 0, or negative on failure. Now: the cell
// is packed onto the circuit's queue toward CHAN and the multiplexer and
// scheduler are told; no cell statistics, no out-of-memory check.
int append_cell_to_circuit_queue(circuit_t *circ, channel_t *chan,
                                 cell_t *cell, cell_direction_t direction,
                                 uint16_t stream_id);
// Writes up to MAX cells to CHAN, each the next that CHAN's multiplexer
// picks: a queued DESTROY or the head of a circuit's queue; the number
// written. A write failure marks CHAN for close.
int channel_flush_from_first_active_circuit(channel_t *chan, int max);
// The command byte of CELL on a link with or without wide circuit ids.
uint8_t packed_cell_get_command(const packed_cell_t *cell, bool wide_circ_ids);
// Frees the cells CIRC has queued toward CHAN.
void circuit_clear_cell_queue(circuit_t *circ, channel_t *chan);
// Processes a RELAY or RELAY_EARLY CELL arriving on CIRC in DIRECTION. 0,
// or a negative end reason for closing CIRC. Now: 0.
int circuit_receive_relay_cell(cell_t *cell, circuit_t *circ,
                               cell_direction_t direction);
// The largest body a relay message of RELAY_COMMAND can carry on CIRC to
// LAYER_HINT (may be null). Now: the body of a classic relay cell.
size_t circuit_max_relay_payload(const circuit_t *circ,
                                 const crypt_path_t *layer_hint,
                                 uint8_t relay_command);
// Encrypts and queues a relay message on CIRC toward LAYER_HINT. 0, or
// negative when CIRC was closed by the failure. Now: -1.
int relay_send_command_from_edge_(uint16_t stream_id, circuit_t *circ,
                                  uint8_t relay_command, const char *payload,
                                  size_t payload_len,
                                  crypt_path_t *layer_hint,
                                  const char *filename, int lineno);
// Tells CIRC's multiplexer toward DIRECTION how many cells CIRC queues.
void update_circuit_on_cmux_(circuit_t *circ, cell_direction_t direction,
                             const char *file, int lineno);
#define update_circuit_on_cmux(circ, direction) \
  update_circuit_on_cmux_((circ), (direction), VEK_SHORT_FILE_, __LINE__)
// Bytes held by every queued cell. Now: 0.
size_t cell_queues_get_total_allocation(void);
// Starts a new random countdown to the next SENDME-randomised cell.
void circuit_reset_sendme_randomness(circuit_t *circ);

// Cell queues; more operations in core/or/cell_queue.h.
void cell_queue_init(cell_queue_t *queue);
// Frees every cell of QUEUE and empties it.
void cell_queue_clear(cell_queue_t *queue);
// Bytes charged for one queued cell.
size_t packed_cell_mem_cost(void);
// The largest queue a circuit may hold toward one channel.
extern int32_t cell_queue_highwatermark;

// Re-reads the cell-queue parameters from NS. Not built yet: the queue
// limits are fixed; nothing to read.
void relay_consensus_has_changed(const networkstatus_t *ns);
