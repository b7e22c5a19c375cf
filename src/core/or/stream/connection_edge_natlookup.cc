// Transparent proxying: where a redirected connection was going. Each
// firewall answers differently: FreeBSD's packet filter through the
// "/dev/pf" device, Linux's netfilter through a socket option of the
// accepted socket itself.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/or/stream/connection_edge.h"
#include "lib/log/log.h"
#include "lib/net/address.h"

#ifdef __linux__
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#endif

#ifdef __FreeBSD__
#include <fcntl.h>

int get_pf_socket(void) {
  static int pf_socket = -1;
  if (pf_socket >= 0)
    return pf_socket;
  const int fd = open("/dev/pf", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    log_warn(LD_NET, "open(\"/dev/pf\") failed: %s", strerror(errno));
    return -1;
  }
  pf_socket = fd;
  return pf_socket;
}
#else
// Netfilter keeps the original destination with the socket: no device.
int get_pf_socket(void) { return 0; }
#endif

int get_original_destination(int sock, vek_addr_t *addr_out,
                             uint16_t *port_out) {
#ifdef __linux__
  sockaddr_storage local;
  socklen_t len = sizeof(local);
  if (getsockname(sock, reinterpret_cast<sockaddr *>(&local), &len) < 0)
    return -1;
  sockaddr_storage orig;
  len = sizeof(orig);
  int r;
  if (local.ss_family == AF_INET) {
    r = getsockopt(sock, SOL_IP, SO_ORIGINAL_DST, &orig, &len);
  } else if (local.ss_family == AF_INET6) {
    r = getsockopt(sock, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &orig, &len);
  } else {
    errno = EAFNOSUPPORT;
    return -1;
  }
  if (r < 0)
    return -1;
  if (vek_addr_from_sockaddr(addr_out, reinterpret_cast<sockaddr *>(&orig),
                             port_out) < 0 ||
      vek_addr_family(addr_out) == AF_UNIX) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return 0;
#else
  (void)sock;
  (void)addr_out;
  (void)port_out;
  errno = ENOTSUP;
  return -1;
#endif
}
