// Streams: client-side and exit-side edge connections. Main thread only.
//
// Not built yet: the streams themselves arrive with their subsystem; what
// exists is what the options and the transparent-proxy listener need: the packet
// filter's descriptor, the lookup of a redirected socket's original
// destination, and the calls made after an options change and at exit.
#pragma once

#include <cstdint>

struct config_line_t;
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
