// Streams: client-side and exit-side edge connections. Main thread only.
//
// Client streams wait on the pending list (state 8) until an attach pass
// gives them a circuit, then send BEGIN, BEGIN_DIR or RESOLVE; exit
// streams are opened by BEGIN, BEGIN_DIR and RESOLVE from circuits; the
// connection code reaches both through the edge handlers below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <source_location>

struct circuit_t;
struct config_line_t;
struct connection_t;
struct cpath_build_state_t;
struct crypt_path_t;
struct edge_connection_t;
struct entry_connection_t;
struct extend_info_t;
struct half_edge_t;
struct node_t;
struct origin_circuit_t;
struct socks_request_t;
struct vek_addr_t;

// The descriptor of the packet filter's device for transparent ports
// (TransProxyType "default"), opened once and cached. Returns it, or -1
// after a warning. On systems whose firewall answers through the socket
// itself (Linux) there is no device to open: a non-negative placeholder.
int get_pf_socket(void);

// The address and port a connection accepted on a transparent listener
// was originally sent to, before the firewall redirected it to us (the
// original-destination socket option on Linux). Returns 0, or -1 with
// errno set: the system's (ENOENT for a socket that was not redirected,
// ENOPROTOOPT without connection tracking), ENOTSUP where the system
// answers through the packet filter's device instead.
int get_original_destination(int sock, vek_addr_t *addr_out,
                             uint16_t *port_out);

// Lets open exit streams re-check the exit policy after the options
// CHANGES (the changed lines) were installed, when ReevaluateExitPolicy is
// set: those it no longer allows end with EXITPOLICY.
void connection_reapply_exit_policy(const config_line_t *changes);
// Frees the pending list, its attach event and the write batch tick
// (exit).
void connection_edge_free_all(void);

// Once a second: closes unattached client streams older than SocksTimeout
// (reason TIMEOUT), and retries on a new circuit those whose exit has not
// answered BEGIN or RESOLVE for 10 seconds (15 after the second retry, or
// CircuitStreamTimeout when set).
void connection_ap_expire_beginning(void);

// ---- The connection code's handlers of edge connections.
// Input arrived (PACKAGE_PARTIAL: send what does not fill a cell): the
// front end of a handshaking client stream reads it, an open stream
// packages it, a stream waiting for its circuit leaves it queued. 0, or
// -1 when the stream was closed.
int connection_edge_process_inbuf(edge_connection_t *conn,
                                  int package_partial);
// Some / all output was flushed: open streams may send a SENDME. 0, or -1
// (a state that cannot flush).
int connection_edge_flushed_some(edge_connection_t *conn);
int connection_edge_finished_flushing(edge_connection_t *conn);
// Whether the new output of CONN, an open client stream that would be
// written this turn, may wait for the write batch tick instead: its hop
// runs congestion control, it was written to its application less than
// the batch interval ago and holds less than a batch (just under what has
// flow control measure its drain rate on every DATA message). Then the tick has
// it written; else the caller writes it this turn.
bool connection_ap_write_may_wait(connection_t *conn);
// CONN's output reached its application now.
void connection_ap_note_app_write(entry_connection_t *conn);
// The batch interval after one in which STREAMS_WAITED streams waited:
// 20 ms for up to 16, growing with their number up to 100 ms.
uint64_t connection_ap_write_batch_interval_msec(uint64_t streams_waited);
// Frees the write batch tick (exit).
void connection_ap_write_batch_free_all(void);
// The application closed: END with reason DONE once its input is
// processed, then the stream is marked. 0.
int connection_edge_reached_eof(edge_connection_t *conn);
// An exit's connect finished. Now: 0.
int connection_edge_finished_connecting(edge_connection_t *conn);
// Bookkeeping when an exit stream / a client stream is about to close. A
// client stream leaves the pending list and its circuit, and the
// controller hears CLOSED (diagnostics when no END or reply went out).
void connection_exit_about_to_close(edge_connection_t *conn);
void connection_ap_about_to_close(entry_connection_t *conn);
// The circuit CIRC_ID of CONN was destroyed: a client stream closes with
// reason DESTROY, an exit stream closes without END. 0.
int connection_edge_destroy(uint32_t circ_id, edge_connection_t *conn);
// Closes a client stream that has no circuit: answers the application
// with ENDREASON (unless a reply was sent) and marks the stream for close
// at LINE of FILE; the stream keeps ENDREASON.
void connection_mark_unattached_ap_(entry_connection_t *conn, int endreason,
                                    int line, const char *file);
inline void connection_mark_unattached_ap(
    entry_connection_t *conn, int endreason,
    std::source_location loc = std::source_location::current()) {
  connection_mark_unattached_ap_(conn, endreason, int(loc.line()),
                                 loc.file_name());
}

// ---- Streams waiting for a circuit (state 8).
// Puts CONN on the pending list (once: a second call logs where both
// calls came from) and schedules an attach pass at the end of the loop
// turn. A stream marked for close is left alone.
void connection_ap_mark_as_pending_circuit_(entry_connection_t *conn,
                                            const char *file, int line);
inline void connection_ap_mark_as_pending_circuit(
    entry_connection_t *conn,
    std::source_location loc = std::source_location::current()) {
  connection_ap_mark_as_pending_circuit_(conn, loc.file_name(),
                                         int(loc.line()));
}
// Takes CONN off the pending list.
void connection_ap_mark_as_non_pending_circuit(entry_connection_t *conn);
// Whether CONN is on the pending list.
bool connection_ap_is_pending_circuit(const entry_connection_t *conn);
// Parks CONN (state 6) until its onion service's descriptor arrives.
void connection_ap_mark_as_waiting_for_renddesc(entry_connection_t *conn);
// Removes a closing or freed CONN from the pending list, warning with
// WHERE when it was still there.
void connection_ap_warn_and_unmark_if_pending_circ(entry_connection_t *conn,
                                                   const char *where);
// Tries to attach every pending stream (RETRY: even when no stream joined
// since the last full pass); streams that cannot attach are closed.
void connection_ap_attach_pending(int retry);
// Schedules an attach pass when streams wait.
void connection_ap_retry_pending(void);
// Puts back every waiting stream missing from the list, then attaches.
void connection_ap_rescan_and_attach_pending(void);
// Holds CONN (state 7) until a controller attaches it.
void connection_entry_set_controller_wait(entry_connection_t *conn);
// A complete request: held for the controller when __LeaveStreamsUnattached
// is set, else rewritten and attached (to CIRC at hop CPATH when given).
// 0 handled, -1 closed.
int connection_ap_rewrite_and_attach_if_allowed(entry_connection_t *conn,
                                                origin_circuit_t *circ,
                                                crypt_path_t *cpath);
// Rewrites CONN's destination through the address map, answers it
// locally (literal and automapped resolves, cached reverse lookups) or
// refuses it (with the reason its front end reports), binds ".exit" names
// to their relay, hands ".onion" names to the onion-service client, and
// queues the rest for a circuit or attaches it to CIRC at hop CPATH. 0
// handled (queued, attached, answered), -1 closed for an error.
int connection_ap_handshake_rewrite_and_attach(entry_connection_t *conn,
                                               origin_circuit_t *circ,
                                               crypt_path_t *cpath);
// Warns (and tells controllers) about a stream to PORT when
// WarnPlaintextPorts lists it; closes CONN when RejectPlaintextPorts
// does. 0, or -1 when closed.
int consider_plaintext_ports(entry_connection_t *conn, uint16_t port);
// A new internal stream linked to PARTNER (a directory connection) for
// ADDRESS:PORT, waiting for a circuit: with USE_BEGINDIR a tunnelled
// directory request, with WANT_ONEHOP over a one-hop circuit to the relay
// DIGEST (then required). It gets SESSION_GROUP and ISOLATION_FLAGS. Null
// when it could not be added.
entry_connection_t *connection_ap_make_link(
    connection_t *partner, const char *address, uint16_t port,
    const char *digest, int session_group, int isolation_flags,
    int use_begindir, int want_onehop);

// ---- Opening streams on their circuit.
// Sends BEGIN (or BEGIN_DIR) / RESOLVE for the attached CONN: 0, or -1
// when the stream or its circuit failed (the stream is then marked, or
// the circuit is closing).
int connection_ap_handshake_send_begin(entry_connection_t *conn);
int connection_ap_handshake_send_resolve(entry_connection_t *conn);
// The next stream id free on CIRC, or 0 when all 65535 are taken.
uint16_t get_unique_stream_id_by_circ(origin_circuit_t *circ);
// The BEGIN flags CONN asks its exit for (bits 0x1 IPv6 acceptable, 0x2
// IPv4 not acceptable, 0x4 IPv6 preferred).
uint32_t connection_ap_get_begincell_flags(const entry_connection_t *conn);

// Whether streams on circuits of PURPOSE may send data before CONNECTED
// (general, joined rendezvous, onion-service directory fetch and upload).
bool circuit_purpose_allows_optimistic_data(uint8_t purpose);

// Whether CONN may leave the network at EXIT_NODE: the exit it asked for,
// the node's exit policy at its destination (the null address of the only
// family its listener allows for a host name), ExcludeNodes and
// ExcludeExitNodes.
bool connection_ap_can_use_exit(const entry_connection_t *conn,
                                 const node_t *exit_node);
// Closes the one-hop streams waiting for a first hop to IDENTITY_DIGEST
// that failed (for an all-zero digest: those whose address and port match
// BUILD_STATE's chosen exit), with reason TIMEOUT.
void connection_ap_fail_onehop(const char *identity_digest,
                               cpath_build_state_t *build_state);
// Whether CONN's isolation allows it on CIRC: a circuit without recorded
// values takes any stream; otherwise none of CONN's isolation kinds may
// be mixed on CIRC or differ from the recorded value.
bool connection_edge_compatible_with_circuit(const entry_connection_t *conn,
                                             const origin_circuit_t *circ);
// Whether CONN goes to an onion service: it carries an onion-service
// identity.
bool connection_edge_is_rendezvous_stream(const edge_connection_t *conn);
// Records CONN on CIRC: the first stream's values, later the kinds that
// differ become mixed. 0; with DRY_RUN nothing changes and the result is
// the ISO_* kinds that would become mixed, or -1 when CIRC has no values.
int connection_edge_update_circuit_isolation(const entry_connection_t *conn,
                                             origin_circuit_t *circ,
                                             int dry_run);
// Finds the original destination of a transparently redirected CONN and
// attaches it. 0 or -1.
int connection_ap_process_transparent(entry_connection_t *conn);
// Forgets the isolation values of the open CIRC, built for a stream that
// did not use it, so that any stream may; a circuit that carried a stream
// or is not open is left alone (bug warning).
void circuit_clear_isolation(origin_circuit_t *circ);
// The exit of EI could not be reached: waiting streams stop asking for it
// as an exit enclave, and TrackHostExits bindings to it lose one attempt
// (dropped at the last).
void circuit_discard_optional_exit_enclaves(extend_info_t *ei);

// ---- Ending streams, half-closed streams ----
struct smartlist_t;
// Sends END with REASON (its low byte; MISC on client-side circuits) for
// CONN, leaving a half-closed record on an origin circuit, and records
// REASON as the stream's end reason. 0 when sent or when there is nobody
// to send it to; -1 (a bug report) when CONN already ended.
int connection_edge_end(edge_connection_t *conn, uint8_t reason);
// Ends a stream whose socket failed, with the reason errno maps to. CONN
// is required.
int connection_edge_end_errno(edge_connection_t *conn);
// connection_edge_end, then marks CONN for close. Null is ignored.
void connection_edge_end_close(edge_connection_t *conn, uint8_t reason);
// Remembers on CIRC that CONN ended, with the late messages its far end
// may still send (a stream id already remembered is a bug report).
void connection_half_edge_add(const edge_connection_t *conn,
                              origin_circuit_t *circ);
// Whether a late message of each kind for the ended STREAM_ID is
// acceptable, given HALF_STREAMS (a circuit's half_edge_t list; null: no
// record): 1 or 0. DATA, CONNECTED and SENDME use up what the record
// allows; END and RESOLVED remove the record.
int connection_half_edge_is_valid_data(smartlist_t *half_streams,
                                       uint16_t stream_id);
int connection_half_edge_is_valid_connected(smartlist_t *half_streams,
                                            uint16_t stream_id);
int connection_half_edge_is_valid_sendme(smartlist_t *half_streams,
                                         uint16_t stream_id);
int connection_half_edge_is_valid_end(smartlist_t *half_streams,
                                      uint16_t stream_id);
int connection_half_edge_is_valid_resolved(smartlist_t *half_streams,
                                           uint16_t stream_id);
// Whether a half-closed stream of CIRC still accepts messages for a while
// (CIRC is then not idle).
bool connection_half_edges_waiting(const origin_circuit_t *circ);
// Frees a half-closed record (null accepted).
void half_edge_free_(half_edge_t *half);
inline void half_edge_free(half_edge_t *&half) {
  half_edge_free_(half);
  half = nullptr;
}
// Bytes held by all half-closed records, for the out-of-memory handler.
size_t half_streams_get_total_allocation(void);

// ---- Exit streams ----
struct or_circuit_t;
struct relay_msg_t;
struct crypt_path_t;
// BEGIN or BEGIN_DIR MSG on CIRC (a relay circuit, or an onion service's
// rendezvous circuit): opens an exit stream or refuses it with END. 0, or
// a negative circuit close reason (DoS defences, a rendezvous circuit to
// drop).
int connection_exit_begin_conn(const relay_msg_t *msg, circuit_t *circ);
// RESOLVE MSG on CIRC: a lookup answered with RESOLVED. 0, or -5 when DoS
// defences close CIRC.
int connection_exit_begin_resolve(const relay_msg_t *msg, or_circuit_t *circ);
// Connects the resolved exit stream CONN, or refuses it (END) and frees it.
void connection_exit_connect(edge_connection_t *conn);
// Opens the tunnel of the BEGIN_DIR stream EXITCONN to the directory
// server; always 0 (a failure ends the stream).
int connection_exit_connect_dir(edge_connection_t *exitconn);
// Sends END with REASON (MISC on client-side circuits) for STREAM_ID on
// CIRC toward LAYER_HINT, for a stream that has no connection. 0, or -1
// when CIRC is closing.
int exit_send_end_for_stream_id(uint16_t stream_id, circuit_t *circ,
                                uint8_t reason, crypt_path_t *layer_hint);
// Moves CONN off CIRC back to the streams waiting for a circuit, for
// another attempt after REASON. Always 0.
int connection_ap_detach_retriable(entry_connection_t *conn,
                                   origin_circuit_t *circ, int reason);
