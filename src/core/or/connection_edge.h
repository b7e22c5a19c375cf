// Streams: client-side and exit-side edge connections. Main thread only.
//
// Not built yet: the streams themselves arrive with their subsystem; what
// exists is what the options and the transparent-proxy listener need: the packet
// filter's descriptor, the lookup of a redirected socket's original
// destination, and the calls made after an options change and at exit.
#pragma once

#include <cstdint>

struct config_line_t;
struct edge_connection_t;
struct entry_connection_t;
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
// CHANGES (the changed lines) were installed. Now: no exit streams exist.
void connection_reapply_exit_policy(const config_line_t *changes);
// Frees the stream module's state (exit). Now: nothing to free.
void connection_edge_free_all(void);

// Gives up on client streams that waited too long for their circuit to
// answer, retrying them elsewhere. Now: no client streams exist.
void connection_ap_expire_beginning(void);

// The stream handlers the connection code dispatches to, by event: input
// arrived (PACKAGE_PARTIAL: send what does not fill a cell), some or all
// output was flushed, the peer closed, an exit's connect finished. Each
// returns 0, or -1 when the stream was closed. Now: no stream exists; 0.
int connection_edge_process_inbuf(edge_connection_t *conn,
                                  int package_partial);
int connection_edge_flushed_some(edge_connection_t *conn);
int connection_edge_finished_flushing(edge_connection_t *conn);
int connection_edge_reached_eof(edge_connection_t *conn);
int connection_edge_finished_connecting(edge_connection_t *conn);
// Bookkeeping when an exit stream / a client stream is about to close.
// Now: nothing is kept.
void connection_exit_about_to_close(edge_connection_t *conn);
void connection_ap_about_to_close(entry_connection_t *conn);
// Ends a stream whose socket failed, with the reason its errno maps to.
// 0. Now: no circuit carries an END; 0.
int connection_edge_end_errno(edge_connection_t *conn);
// Closes a client stream that has no circuit: answers the application
// with ENDREASON (unless a reply was sent) and marks the stream for close
// at LINE of FILE. Now: no SOCKS or DNS reply is built yet; the stream is
// only marked.
void connection_mark_unattached_ap_(entry_connection_t *conn, int endreason,
                                    int line, const char *file);
// Removes a client stream being freed from the streams waiting for a
// circuit (warning, with WHERE, when it was still there). Now: no stream
// waits.
void connection_ap_warn_and_unmark_if_pending_circ(entry_connection_t *conn,
                                                   const char *where);
