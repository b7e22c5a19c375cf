// Streams: client-side and exit-side edge connections. Main thread only.
//
// Not built yet: the streams themselves (SOCKS, exits, circuits); what
// exists is what the options, the transparent-proxy listener and the
// connection code need: the packet filter's descriptor, the lookup of a
// redirected socket's original destination, the calls made after an
// options change and at exit, and stream handlers that take no input (it
// stays queued), close on end of file and have nothing to tell a circuit
// when a stream closes.
#pragma once

#include <cstdint>

struct config_line_t;
struct edge_connection_t;
struct entry_connection_t;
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
// CHANGES (the changed lines) were installed. Now: no exit streams exist.
void connection_reapply_exit_policy(const config_line_t *changes);
// Frees the stream module's state (exit). Now: nothing to free.
void connection_edge_free_all(void);

// Type handlers of exit and client streams, called by the connection
// dispatchers (0 or -1). PACKAGE_PARTIAL: a partial cell's worth of input
// may be sent now.
int connection_edge_process_inbuf(edge_connection_t *conn,
                                  int package_partial);
int connection_edge_flushed_some(edge_connection_t *conn);
int connection_edge_finished_flushing(edge_connection_t *conn);
int connection_edge_reached_eof(edge_connection_t *conn);
int connection_edge_finished_connecting(edge_connection_t *conn);
// Called once just before an exit / a client stream is closed and freed.
void connection_exit_about_to_close(edge_connection_t *conn);
void connection_ap_about_to_close(entry_connection_t *conn);
// Sends END with the reason taken from the socket error (0 or -1).
int connection_edge_end_errno(edge_connection_t *conn);
// Fatal when the exit stream CONN still waits for a DNS answer.
void assert_connection_edge_not_dns_pending(edge_connection_t *conn);
// Closes the client stream CONN that has no circuit with end REASON,
// answering the application first.
void connection_mark_unattached_ap_(entry_connection_t *conn, int reason,
                                    int line, const char *file);
// CONN is being freed: it leaves the list of streams waiting for a
// circuit (a warning naming WHERE if it was still there).
void connection_ap_warn_and_unmark_if_pending_circ(entry_connection_t *conn,
                                                   const char *where);

// The request record of a client stream.
socks_request_t *socks_request_new(void);
void socks_request_free_(socks_request_t *req);  // accepts null
