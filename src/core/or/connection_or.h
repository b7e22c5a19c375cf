// OR connections: the link protocol's connections between relays and
// from clients to relays, each paired with a TLS channel. Main thread
// only.
//
// Not built yet: the link protocol (TLS handshake, cells, channels). What
// exists is what the connection code calls: the type handlers take no
// input (it stays queued) and close on end of file; closing marks the
// connection internally (there is no channel to tell); the peer identity
// is a digest that can be cleared; the canonical flag is kept; a
// connection carries no circuits.
#pragma once

struct or_connection_t;
struct or_handshake_state_t;
struct or_options_t;
struct smartlist_t;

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
// Frees a link-handshake state (accepts null). Now: none is ever made.
void or_handshake_state_free_(or_handshake_state_t *state);

// Circuits on CONN's channel; 0 without a channel.
int connection_or_get_num_circuits(const or_connection_t *conn);

// Re-sizes the token buckets of every OR connection in CONNS after the
// per-connection limits of OPTIONS or the consensus changed. Now: nothing
// reads the per-connection buckets yet, so nothing changes.
void connection_or_update_token_buckets(smartlist_t *conns,
                                        const or_options_t *options);
