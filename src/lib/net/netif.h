// The addresses of the machine's own network interfaces, for guessing the
// relay's public address. Lists are smartlist_t lists of separately
// allocated vek_addr_t copies, owned by the caller and freed with
// interface_address6_list_free. Blocking system calls; any thread.
#pragma once

#include <cstdint>
#include <sys/socket.h>

struct smartlist_t;
struct vek_addr_t;

// Every address of an interface that is up and running, of FAMILY
// (AF_UNSPEC for both). NULL when the system cannot tell; failures are
// logged at SEVERITY.
smartlist_t *get_interface_addresses_raw(int severity, sa_family_t family);
// The interface addresses without loopback, multicast and (unless
// INCLUDE_INTERNAL) internal ones; when none is left, the source addresses
// the system would use towards the Internet. Never NULL, possibly empty.
smartlist_t *get_interface_address6_list(int severity, sa_family_t family,
                                         int include_internal);
// The first external interface address of FAMILY, or the last internal one
// when there is no external one. Returns 0, or -1 when there is none.
int get_interface_address6(int severity, sa_family_t family,
                           vek_addr_t *addr);
// The same for IPv4, in host order.
int get_interface_address(int severity, uint32_t *addr);
// The source address the system picks for datagrams of FAMILY towards a
// public address (no datagram is sent). Returns 0, or -1 with ADDR cleared
// (also for loopback and multicast results).
int get_interface_address6_via_udp_socket_hack(int severity,
                                               sa_family_t family,
                                               vek_addr_t *addr);
// Frees every address and the list; accepts NULL.
void interface_address6_list_free_(smartlist_t *addrs);
inline void interface_address6_list_free(smartlist_t *&addrs) {
  interface_address6_list_free_(addrs);
  addrs = nullptr;
}
