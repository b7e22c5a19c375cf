// Outbound connects: every TCP or local-socket connection the daemon
// makes starts here. A connect binds to the configured outbound address,
// opens a non-blocking socket, starts the connect and adds the connection
// to the connection array, which then owns the socket. Also: the
// constrained socket-buffer option, the warning about running out of
// sockets, and the client's check that the machine's outgoing address
// changed. Main thread only.
#pragma once

#include <sys/socket.h>

#include <cstdint>

struct connection_t;
struct or_options_t;
struct vek_addr_t;

// Connects CONN to ADDR:PORT (ADDRESS is the printable destination for
// logs). Returns 1 when connected at once, 0 while the connect is in
// progress, -1 on failure with an errno value in *SOCKET_ERROR (the socket
// is closed again, unless it already belongs to CONN).
int connection_connect(connection_t *conn, const char *address,
                       const vek_addr_t *addr, uint16_t port,
                       int *socket_error);
// The same for the local socket at SOCKET_PATH (required); a path that
// does not fit a local socket address fails with ENAMETOOLONG.
int connection_connect_unix(connection_t *conn, const char *socket_path,
                            int *socket_error);
// The local address a connection of CONN_TYPE to a FAMILY destination
// (AF_INET or AF_INET6) binds to: OutboundBindAddressExit for exit
// connections, OutboundBindAddressOR for all others, else
// OutboundBindAddress; null when none is configured or for another
// family. Borrowed from OPTIONS.
const vek_addr_t *conn_get_outbound_address(sa_family_t family,
                                            const or_options_t *options,
                                            unsigned conn_type);

// Sets SOCK's send and receive buffers to SIZE bytes (ConstrainedSockets);
// failures only warn.
void set_constrained_socket_buffers(int sock, int size);
// Warns, at most every six hours, that a socket could not be had because
// of the number already open, and tells controllers
// (TOO_MANY_CONNECTIONS).
void warn_about_resource_exhaustion(void);

// Clients: the connect on SOCK completed; when its local address shows
// that the machine's interface address changed, rotates the keys that
// depend on it (ip_address_changed). The first address learnt is no
// change.
void client_check_address_changed(int sock);
// Forgets the addresses seen (exit).
void client_address_change_free_all(void);
