// OR connections: the link protocol's connections between relays and
// from clients to relays, each paired one to one with a TLS channel. This
// module drives an OR connection from the TCP connect through an outbound
// proxy and the TLS handshake to the open link, cuts cells out of its
// input and packs cells into its output, launches outgoing connections,
// keeps the peer identity, the canonical flag and the per-connection
// buckets, and closes a connection only through its channel. Main thread
// only.
#pragma once

#include <cstdint>
#include <ctime>

#include "feature/control/control_events.h"
#include "lib/err/log_levels.h"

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
// Called once just before CONN is closed and freed: the channel hears
// that it is closed and the final status is reported.
void connection_or_about_to_close(or_connection_t *conn);

// Cuts every complete cell out of CONN's input buffer and hands it to
// the TLS channel; stops at the first incomplete cell. Returns 0.
int connection_or_process_cells_from_inbuf(or_connection_t *conn);

// Closing: mark CONN for close (held open to flush its output when
// FLUSH) and close its channel, normally or for an error.
void connection_or_close_normally(or_connection_t *conn, int flush);
void connection_or_close_for_error(or_connection_t *conn, int flush);
// A socket operation on CONN failed with REASON (END_OR_CONN_REASON_*)
// and MSG: a failed connect is recorded and the channel closes for
// error; the caller marks CONN.
void connection_or_notify_error(or_connection_t *conn, int reason,
                                const char *msg);
// The outgoing CONN failed before it was open: its channel records the
// failure (or, once past setting up, the cancelled attempt).
void connection_or_note_establishment_failure(or_connection_t *conn);

// Sets CONN's state and publishes it on "orconn"; the channel mirrors it.
void connection_or_change_state(or_connection_t *conn, uint8_t state);
// Publishes STATUS of CONN (with REASON, an END_OR_CONN_REASON_*) on
// "orconn" and to controllers.
void connection_or_event_status(or_connection_t *conn,
                                or_conn_status_event_t status, int reason);
// Whether we initiated CONN, which is not open yet.
bool connection_or_nonopen_was_started_here(or_connection_t *conn);

// Starts the TLS handshake on CONN, as the receiving side when RECEIVING
// (an accepted connection, which gets its incoming channel first). 0, or
// -1 when it failed (the caller closes CONN).
int connection_tls_start_handshake(or_connection_t *conn, int receiving);
// Drives CONN's TLS handshake one step; -1 when it failed.
int connection_tls_continue_handshake(or_connection_t *conn);

// Packs CELL for CONN's link (2- or 4-byte circuit id) and queues it on
// CONN's output buffer.
void connection_or_write_cell_to_buf(const cell_t *cell,
                                     or_connection_t *conn);
// The same for a variable-length cell (header then payload).
void connection_or_write_var_cell_to_buf(const var_cell_t *cell,
                                         or_connection_t *conn);
// Fixed cells that still fit in CONN's output before its high-water mark.
int connection_or_num_cells_writeable(or_connection_t *conn);

// Link handshake state: created when the v3 handshake starts (STARTED_HERE
// on the initiator), freed when the link opens or the connection is freed.
// 0 always; a second call only warns.
int connection_init_or_handshake_state(or_connection_t *conn,
                                       int started_here);
// Frees a link-handshake state (accepts null).
void or_handshake_state_free_(or_handshake_state_t *state);
inline void or_handshake_state_free(or_handshake_state_t *&state) {
  or_handshake_state_free_(state);
  state = nullptr;
}
// Feed one cell, sent or received (INCOMING), to the handshake digests.
void or_handshake_state_record_cell(or_connection_t *conn,
                                    or_handshake_state_t *state,
                                    const cell_t *cell, int incoming);
void or_handshake_state_record_var_cell(or_connection_t *conn,
                                        or_handshake_state_t *state,
                                        const var_cell_t *cell, int incoming);
// Sends our VERSIONS cell (listing 3, 4 and 5 when V3_PLUS). 0.
int connection_or_send_versions(or_connection_t *conn, int v3_plus);

// Launching: a new outgoing OR connection to ADDR:PORT for the peer with
// RSA identity ID_DIGEST (required) and Ed25519 identity ED_ID (may be
// null), paired with CHAN. Null when refused (ourselves, a recent
// failure, no proxy) or when the connect failed at once; the connection
// is then freed.
or_connection_t *connection_or_connect(const vek_addr_t *addr, uint16_t port,
                                       const char *id_digest,
                                       const ed25519_public_key_t *ed_id,
                                       channel_tls_t *chan,
                                       int for_origin_circuits);
// CONN, an outgoing connection still being set up, failed for the OR
// end REASON, explained by MSG: status FAILED, a bootstrap problem, and
// (unless origin circuits wait on it) an entry in the failure cache.
void connection_or_connect_failed(or_connection_t *conn, int reason,
                                  const char *msg);
// Forgets every recorded connect failure (tests; the daemon keeps them
// for its whole life).
void connection_or_clear_connect_failures(void);

// Sets CONN's address, port, identity and buckets, then recomputes its
// canonical status and nickname.
void connection_or_init_conn_from_address(or_connection_t *conn,
                                          const vek_addr_t *addr,
                                          uint16_t port,
                                          const char *id_digest,
                                          const ed25519_public_key_t *ed_id,
                                          int started_here);
// Sets the peer identity on CONN and its channel; a known identity is
// never replaced by another one.
void connection_or_set_identity_digest(or_connection_t *conn,
                                       const char *rsa_digest,
                                       const ed25519_public_key_t *ed_id);
// The initiator learned the responder's identities: 0, or -1 when they
// are not the ones it connected for (the caller closes CONN).
int connection_or_client_learned_peer_id(or_connection_t *conn,
                                         const uint8_t *rsa_peer_id,
                                         const ed25519_public_key_t *ed_peer_id);
// Sets whether CONN goes to an address the peer advertises, and chooses
// the idle timeout that follows from it.
void connection_or_set_canonical(or_connection_t *conn, int is_canonical);
// Whether ID_DIGEST belongs to a relay we know of.
bool connection_or_digest_is_known_relay(const char *id_digest);

// Zeroes CONN's peer identity digest.
void connection_or_clear_identity(or_connection_t *conn);
// The same for every OR connection in the connection array (exit).
void connection_or_clear_identity_map(void);
// The peer's claimed Ed25519 identity (its channel's), or null.
const ed25519_public_key_t *connection_or_get_alleged_ed25519_id(
    const or_connection_t *conn);

// Circuits on CONN's channel; 0 without a channel.
int connection_or_get_num_circuits(const or_connection_t *conn);
// When CONN's channel last carried client traffic; 0 without a channel.
time_t connection_or_client_used(const or_connection_t *conn);

// Re-sizes the token buckets of every OR connection in CONNS after the
// per-connection limits of OPTIONS or the consensus changed.
void connection_or_update_token_buckets(smartlist_t *conns,
                                        const or_options_t *options);

// Badness: marks CONN's channel bad for new circuits when it is older than
// a week or FORCE is set. 1 when CONN is marked or already bad, else 0.
int connection_or_single_set_badness_(time_t now, or_connection_t *conn,
                                      int force);
// The same over the connections GROUP (or_connection_t) to one relay, then
// keeps only the best canonical (or best same-address) one for new
// circuits.
void connection_or_group_set_badness_(smartlist_t *group, int force);

// Broken-state statistics of outgoing connections that never opened.
void connection_or_note_state_when_broken(or_connection_t *conn);
void connection_or_report_broken_states(int severity,
                                        log_domain_mask_t domain);
// Frees the counts; with STOP_RECORDING, counting stops for good.
void clear_broken_connection_map(int stop_recording);
