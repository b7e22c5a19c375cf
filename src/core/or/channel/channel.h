// Channels: links to peers, whatever transport carries them, and the
// listeners that hand incoming ones to the layer above. A transport
// allocates a channel, initialises it with channel_init, fills its
// operation slots and registers it; from then on the registries here own
// it: a channel that reaches CLOSED or ERROR is freed by the end-of-turn
// cleanup (channel_run_cleanup), never inside a callback. Listeners alike.
// Weak handles (channel_handle_t) let timers hold a channel across turns.
// Main thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "lib/container/handles.h"

struct cell_t;
struct channel_listener_t;
struct channel_t;
struct circuit_guard_state_t;
struct crypto_pk_t;
struct ed25519_public_key_t;
struct extend_info_t;
struct packed_cell_t;
struct smartlist_t;
struct vek_addr_t;

enum channel_state_t : uint32_t {
  CHANNEL_STATE_CLOSED = 0,
  CHANNEL_STATE_OPENING = 1,
  CHANNEL_STATE_OPEN = 2,
  CHANNEL_STATE_MAINT = 3,
  CHANNEL_STATE_CLOSING = 4,
  CHANNEL_STATE_ERROR = 5,
  CHANNEL_STATE_LAST = 6,
};

enum channel_listener_state_t : uint32_t {
  CHANNEL_LISTENER_STATE_CLOSED = 0,
  CHANNEL_LISTENER_STATE_LISTENING = 1,
  CHANNEL_LISTENER_STATE_CLOSING = 2,
  CHANNEL_LISTENER_STATE_ERROR = 3,
  CHANNEL_LISTENER_STATE_LAST = 4,
};

// Who asked for the close.
enum channel_close_reason_t : uint32_t {
  CHANNEL_NOT_CLOSING = 0,
  CHANNEL_CLOSE_REQUESTED = 1,   // the upper layer
  CHANNEL_CLOSE_FROM_BELOW = 2,  // the transport closed normally
  CHANNEL_CLOSE_FOR_ERROR = 3,   // the transport failed
};

enum channel_listener_close_reason_t : uint32_t {
  CHANNEL_LISTENER_NOT_CLOSING = 0,
  CHANNEL_LISTENER_CLOSE_REQUESTED = 1,
};

// Which half of the circuit-id space this side allocates from.
enum circ_id_type_t : uint32_t {
  CIRC_ID_TYPE_LOWER = 0,    // top bit clear
  CIRC_ID_TYPE_HIGHER = 1,   // top bit set
  CIRC_ID_TYPE_NEITHER = 2,  // this side may not create circuits
};

// Upper-layer callbacks: a received fixed cell (the cell stays the
// caller's), and a new incoming channel handed over by a listener.
using channel_cell_handler_fn_ptr = void (*)(channel_t *chan, cell_t *cell);
using channel_listener_fn_ptr = void (*)(channel_listener_t *listener,
                                         channel_t *chan);

// Weak handles to channels.
using channel_handle_t = weak_handle_t<channel_t>;

// Names and the legal moves of the two state machines.
bool channel_state_is_valid(channel_state_t state);
bool channel_listener_state_is_valid(channel_listener_state_t state);
bool channel_state_can_transition(channel_state_t from, channel_state_t to);
bool channel_listener_state_can_transition(channel_listener_state_t from,
                                           channel_listener_state_t to);
const char *channel_state_to_string(channel_state_t state);
const char *channel_listener_state_to_string(channel_listener_state_t state);

// Life cycle and registries.
void channel_init(channel_t *chan);
void channel_init_listener(channel_listener_t *listener);
void channel_register(channel_t *chan);
void channel_unregister(channel_t *chan);
void channel_listener_register(channel_listener_t *listener);
void channel_listener_unregister(channel_listener_t *listener);
channel_t *channel_find_by_global_id(uint64_t global_identifier);
// The newest channel filed under RSA_DIGEST (required) whose Ed25519
// identity is ED_ID (ignored when null or all zero); null when none.
channel_t *channel_find_by_remote_identity(const char *rsa_digest,
                                           const ed25519_public_key_t *ed_id);
channel_t *channel_next_with_rsa_identity(channel_t *chan);
// 1 when each given identity (either may be null) is CHAN's.
int channel_remote_identity_matches(const channel_t *chan,
                                    const char *rsa_digest,
                                    const ed25519_public_key_t *ed_id);
// Sets CHAN's peer identities (zeros for null), refiling it.
void channel_set_identity_digest(channel_t *chan, const char *rsa_digest,
                                 const ed25519_public_key_t *ed_id);
void channel_clear_identity_digest(channel_t *chan);
void channel_clear_remote_end(channel_t *chan);

// State changes and closing. channel_change_state refuses OPEN: opening
// goes through channel_change_state_open, which runs the open actions.
void channel_change_state(channel_t *chan, channel_state_t to);
void channel_change_state_open(channel_t *chan);
void channel_mark_for_close(channel_t *chan);
void channel_close_from_lower_layer(channel_t *chan);
void channel_close_for_error(channel_t *chan);
// The transport reports that CHAN's connection is gone.
void channel_closed(channel_t *chan);
// Whether CHAN is closed or in error (closing it again does nothing).
bool channel_is_closed_or_error(const channel_t *chan);
// CLOSING, CLOSED or ERROR.
bool channel_is_condemned(const channel_t *chan);
// The end-of-turn passes: free the channels and channel listeners that
// finished closing.
void channel_run_cleanup(void);
void channel_listener_run_cleanup(void);
// Frees a CLOSED or ERROR, unregistered channel (null does nothing).
void channel_free_(channel_t *chan);
inline void channel_free(channel_t *&chan) {
  channel_free_(chan);
  chan = nullptr;
}
void channel_listener_free_(channel_listener_t *listener);
inline void channel_listener_free(channel_listener_t *&listener) {
  channel_listener_free_(listener);
  listener = nullptr;
}
// Frees every channel and listener at exit.
void channel_free_all(void);

void channel_listener_change_state(channel_listener_t *listener,
                                   channel_listener_state_t to);
void channel_listener_mark_for_close(channel_listener_t *listener);

// Guard reporting for an outgoing channel that failed or was abandoned.
void channel_note_establishment_failure(channel_t *chan);
void channel_note_establishment_cancelled(channel_t *chan);

// Incoming channels and cells.
void channel_listener_set_listener_fn(channel_listener_t *listener,
                                      channel_listener_fn_ptr fn);
void channel_listener_queue_incoming(channel_listener_t *listener,
                                     channel_t *chan);
void channel_listener_process_incoming(channel_listener_t *listener);
void channel_set_cell_handlers(channel_t *chan,
                               channel_cell_handler_fn_ptr handler);
channel_cell_handler_fn_ptr channel_get_cell_handler(channel_t *chan);
void channel_process_cell(channel_t *chan, cell_t *cell);

// Weak handles.
channel_handle_t *channel_handle_new(channel_t *chan);
channel_t *channel_handle_get(const channel_handle_t *handle);
void channel_handle_free_(channel_handle_t *handle);
inline void channel_handle_free(channel_handle_t *&handle) {
  channel_handle_free_(handle);
  handle = nullptr;
}
void channel_handles_clear(channel_t *chan);

// Marks and small accessors.
void channel_mark_bad_for_new_circs(channel_t *chan);
bool channel_is_bad_for_new_circs(const channel_t *chan);
void channel_mark_client(channel_t *chan);
void channel_clear_client(channel_t *chan);
bool channel_is_client(const channel_t *chan);
void channel_mark_incoming(channel_t *chan);
void channel_mark_outgoing(channel_t *chan);
bool channel_is_incoming(const channel_t *chan);
bool channel_is_outgoing(const channel_t *chan);
void channel_mark_local(channel_t *chan);
void channel_mark_remote(channel_t *chan);
bool channel_is_local(const channel_t *chan);
time_t channel_when_created(const channel_t *chan);
time_t channel_when_last_client(const channel_t *chan);
time_t channel_when_last_xmit(const channel_t *chan);
// Circuits CHAN carries, in either direction.
int channel_num_circuits(const channel_t *chan);

// Timestamps: now, on the event named.
void channel_timestamp_created(channel_t *chan);
void channel_timestamp_active(channel_t *chan);
void channel_timestamp_recv(channel_t *chan);
void channel_timestamp_xmit(channel_t *chan);
void channel_timestamp_client(channel_t *chan);
void channel_listener_timestamp_created(channel_listener_t *listener);
void channel_listener_timestamp_active(channel_listener_t *listener);
void channel_listener_timestamp_accepted(channel_listener_t *listener);

// Forwarders to the transport's slots.
const char *channel_describe_transport(channel_t *chan);
const char *channel_listener_describe_transport(channel_listener_t *listener);
const char *channel_describe_peer(channel_t *chan);
// CHAN's global identifier in the form log lines print it ("%lu").
unsigned long channel_log_id(const channel_t *chan);
bool channel_has_queued_writes(channel_t *chan);
bool channel_is_canonical(channel_t *chan);
bool channel_matches_extend_info(channel_t *chan, extend_info_t *extend_info);
// 1 with the peer's address in *ADDR_OUT, 0 when it is unknown.
int channel_get_addr_if_possible(const channel_t *chan, vek_addr_t *addr_out);
// Cells CHAN can take now; 0 unless it is OPEN.
int channel_num_cells_writeable(channel_t *chan);
void channel_dump_transport_statistics(channel_t *chan, int severity);
void channel_listener_dump_transport_statistics(channel_listener_t *listener,
                                                int severity);

// Chooses CHAN's half of the circuit-id space: by direction, or with
// CONSIDER_IDENTITY by comparing our identity key with PEER_IDENTITY_KEY
// (null when the peer showed none).
void channel_set_circid_type(channel_t *chan, crypto_pk_t *peer_identity_key,
                             int consider_identity);

// Statistics on the status signal: every channel (listener) and its
// counters, at SEVERITY in the general domain.
void channel_dumpstats(int severity);
void channel_dump_statistics(channel_t *chan, int severity);
void channel_listener_dumpstats(int severity);
void channel_listener_dump_statistics(channel_listener_t *listener,
                                      int severity);

// Choosing a channel for a circuit to the relay RSA_ID_DIGEST (required)
// with Ed25519 identity ED_ID (may be null) at TARGET_IPV4_ADDR or
// TARGET_IPV6_ADDR (either may be null, not both): the best open channel
// that may carry it, or null. *MSG_OUT (required) gets a constant text
// saying why; *LAUNCH_OUT (required) is 1 when the caller should open a
// new connection, 0 when it should use the channel or wait for one still
// opening. FOR_ORIGIN_CIRC: the circuit is a client's own, so a
// connection it waits for is kept for it.
channel_t *channel_get_for_extend(const char *rsa_id_digest,
                                  const ed25519_public_key_t *ed_id,
                                  const vek_addr_t *target_ipv4_addr,
                                  const vek_addr_t *target_ipv6_addr,
                                  bool for_origin_circ, const char **msg_out,
                                  int *launch_out);
// Whether A is preferred to B for new circuits to the same relay: not bad
// for new circuits, canonical, canonical to the peer, older, then more
// circuits.
bool channel_is_better(channel_t *a, channel_t *b);
// A new OPENING channel to ADDR:PORT for the relay with the identities
// ID_DIGEST and ED_ID (may be null), launched for GUARD_STATE (may be
// null) and origin circuits when FOR_ORIGIN_CIRC; registered, or null
// when the connection could not be started. The caller installs the cell
// handler.
channel_t *channel_connect(const vek_addr_t *addr, uint16_t port,
                           const char *id_digest,
                           const ed25519_public_key_t *ed_id,
                           circuit_guard_state_t *guard_state,
                           int for_origin_circ);
// Marks the channels to the relay DIGEST (every relay when null) that are
// too old, or worse than another open channel to the same relay, as bad
// for new circuits; FORCE marks them all. Channels are never closed here.
void channel_update_bad_for_new_circs(const char *digest, bool force);
// Counts the open channels to known relays and warns when they far
// outnumber the relays.
void channel_check_for_duplicates(void);

// The write side. Writes CELL (consumed: always freed) to CHAN: 0 when
// the transport took it, -1 otherwise (CHAN not open, or the transport
// refused).
int channel_write_packed_cell(channel_t *chan, packed_cell_t *cell);
// Queues a DESTROY for CIRC_ID with REASON on CHAN's multiplexer. Always
// 0; a DESTROY for circuit id 0, on a condemned channel or on one without
// multiplexer is refused with a warning.
int channel_send_destroy(uint32_t circ_id, channel_t *chan, int reason);
// 1 with the circuit id in *CIRCID_OUT (may be null) when PACKED_CELL is
// a DESTROY on CHAN's link, else 0.
int packed_cell_is_destroy(channel_t *chan, const packed_cell_t *packed_cell,
                           uint32_t *circid_out);
// The scheduler's calls: moves up to NUM_CELLS cells (at most 256; a
// negative count also means 256) from CHAN's multiplexer to CHAN and
// returns how many moved; whether the multiplexer still holds cells.
ssize_t channel_flush_some_cells(channel_t *chan, ssize_t num_cells);
bool channel_more_to_flush(channel_t *chan);
// Detaches every circuit from the closing CHAN's multiplexer and appends
// them to CIRCUITS_OUT.
void channel_unlink_all_circuits(channel_t *chan, smartlist_t *circuits_out);
// CHAN's connection output drained: a tunnelled directory request it
// answered reached its last state.
void channel_notify_flushed(channel_t *chan);
