// OR connections: the link protocol's connections between relays and
// from clients to relays, each paired with a TLS channel. Main thread
// only.
//
// Not built yet: the link protocol (TLS handshake, cells, channels). What
// exists is what the connection code calls: the type handlers take no
// input (it stays queued) and close on end of file; closing marks the
// connection internally (there is no channel to tell); the peer identity
// is a digest that can be cleared; the canonical flag is kept; a
// connection carries no circuits; a failed connect is reported to no one
// (no guard or controller hears of it); a cell is packed into the output
// buffer with no statistics kept.
#pragma once

#include <cstdint>
#include <ctime>

#include "feature/control/control_events.h"

struct cell_t;
struct channel_tls_t;
struct ed25519_public_key_t;
struct or_connection_t;
struct or_handshake_state_t;
struct or_options_t;
struct smartlist_t;
struct var_cell_t;
struct vek_addr_t;

// Type handlers called by the connection dispatchers (0 or -1).
int connection_or_process_inbuf(or_connection_t *conn);
int connection_or_flushed_some(or_connection_t *conn);
int connection_or_finished_flushing(or_connection_t *conn);
int connection_or_reached_eof(or_connection_t *conn);
int connection_or_finished_connecting(or_connection_t *conn);
// Called once just before CONN is closed and freed.
void connection_or_about_to_close(or_connection_t *conn);

// Closing: mark CONN for close (held open to flush its output when
// FLUSH) and close its channel, normally or for an error.
void connection_or_close_normally(or_connection_t *conn, int flush);
void connection_or_close_for_error(or_connection_t *conn, int flush);

// When CONN's channel last carried client traffic; 0 without a channel.
// Now: 0, since channels keep no traffic times yet.
time_t connection_or_client_used(const or_connection_t *conn);
// A socket operation on CONN failed with REASON (END_OR_CONN_REASON_*)
// and MSG: the channel closes for error; the caller marks CONN. Now: only
// the channel is told (connect-failure records and status events arrive
// with the link protocol).
void connection_or_notify_error(or_connection_t *conn, int reason,
                                const char *msg);
// Drives CONN's TLS handshake; -1 when it failed. Now: no handshake is
// ever started, so -1.
int connection_tls_continue_handshake(or_connection_t *conn);
// CONN, an outgoing connection still being set up, failed for the OR
// end REASON, explained by MSG.
void connection_or_connect_failed(or_connection_t *conn, int reason,
                                  const char *msg);
// Packs CELL for CONN's link (2- or 4-byte circuit id) and queues it on
// CONN's output buffer.
void connection_or_write_cell_to_buf(const cell_t *cell,
                                     or_connection_t *conn);

// Packs CELL's header (wide or narrow circuit id, command, length) and
// payload onto CONN's output buffer.
void connection_or_write_var_cell_to_buf(const var_cell_t *cell,
                                         or_connection_t *conn);
// Fixed cells that still fit in CONN's output under or_conn_highwater.
int connection_or_num_cells_writeable(or_connection_t *conn);
// Launches an outgoing OR connection to ADDR:PORT for the TLS channel
// CHAN; null when it could not be started. Now: no link can be launched
// yet, so null.
or_connection_t *connection_or_connect(const vek_addr_t *addr, uint16_t port,
                                       const char *id_digest,
                                       const ed25519_public_key_t *ed_id,
                                       channel_tls_t *chan,
                                       int for_origin_circuits);
// Moves CONN to the OR state STATE and tells its channel.
void connection_or_change_state(or_connection_t *conn, uint8_t state);
// Whether we initiated CONN, which is not open yet.
bool connection_or_nonopen_was_started_here(or_connection_t *conn);
// Gives CONN its link-handshake state; 0.
int connection_init_or_handshake_state(or_connection_t *conn,
                                       int started_here);
// Feeds one cell to STATE's handshake digests. Now: nothing is digested.
void or_handshake_state_record_cell(or_connection_t *conn,
                                    or_handshake_state_t *state,
                                    const cell_t *cell, int incoming);
void or_handshake_state_record_var_cell(or_connection_t *conn,
                                        or_handshake_state_t *state,
                                        const var_cell_t *cell, int incoming);

// Zeroes CONN's peer identity digest.
void connection_or_clear_identity(or_connection_t *conn);
// The same for every OR connection in the connection array (exit).
void connection_or_clear_identity_map(void);
// Sets whether CONN goes to the peer's advertised address.
void connection_or_set_canonical(or_connection_t *conn, int is_canonical);
// The peer's claimed Ed25519 identity, or null. Now: always null (only a
// channel knows it).
const struct ed25519_public_key_t *connection_or_get_alleged_ed25519_id(
    const or_connection_t *conn);
// Frees a link-handshake state (accepts null).
void or_handshake_state_free_(or_handshake_state_t *state);

// The outgoing CONN failed before it was open: its channel records the
// failure (or, once past setting up, the cancelled attempt). Now: no
// connection has a channel yet, so there is nothing to record.
void connection_or_note_establishment_failure(or_connection_t *conn);
// Reports STATUS of CONN (with REASON) to controllers. Now: no controller
// listens, and the link messages arrive with the link protocol.
void connection_or_event_status(or_connection_t *conn,
                                or_conn_status_event_t status, int reason);
// Starts the TLS handshake on CONN, as the receiving side when RECEIVING.
// 0, or -1 when it failed (the caller closes CONN). Now: no link can be
// made yet: -1, so an accepted relay link closes at once.
int connection_tls_start_handshake(or_connection_t *conn, int receiving);

// Whether ID_DIGEST belongs to a relay we know of.
bool connection_or_digest_is_known_relay(const char *id_digest);

// Circuits on CONN's channel; 0 without a channel.
int connection_or_get_num_circuits(const or_connection_t *conn);

// Re-sizes the token buckets of every OR connection in CONNS after the
// per-connection limits of OPTIONS or the consensus changed. Now: nothing
// reads the per-connection buckets yet, so nothing changes.
void connection_or_update_token_buckets(smartlist_t *conns,
                                        const or_options_t *options);
