// Interface addresses: getifaddrs, the interface-configuration ioctl when
// that fails, and the UDP-socket method as the last resort.
#include "lib/net/netif.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/netif_internal.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// AF_UNSPEC as the wanted family admits both IP families, but still not, for instance, the
// link-layer entries that getifaddrs can list for the same interface.
bool wanted_family(sa_family_t f, sa_family_t family) {
  return (f == AF_INET || f == AF_INET6) &&
         (family == AF_UNSPEC || f == family);
}

// The list gets a heap copy of its own because the callers pass a local that is gone or reused
// after the call.
void add_addr_copy(smartlist_t *list, const vek_addr_t *addr) {
  smartlist_add(list, vek_memdup(addr, sizeof(*addr)));
}

// Gives NULL just when getifaddrs itself fails. An empty list means the call worked and nothing
// matched, and get_interface_addresses_raw relies on that difference: it goes on to the ioctl for
// NULL but not for an empty list.
smartlist_t *addresses_from_getifaddrs(int severity, sa_family_t family) {
  struct ifaddrs *ifa = nullptr;
  if (getifaddrs(&ifa) < 0) {
    log_fn(severity, LD_NET, "Unable to call getifaddrs(): %s",
           strerror(errno));
    return nullptr;
  }
  smartlist_t *result = smartlist_new();
  const unsigned up_running = IFF_UP | IFF_RUNNING;
  for (struct ifaddrs *i = ifa; i; i = i->ifa_next) {
    if (!i->ifa_addr)  // interfaces without an address have none here
      continue;
    // Both bits must be set, so an interface that is configured up but has no running link is left
    // out.
    if ((i->ifa_flags & up_running) != up_running)
      continue;
    if (!wanted_family(i->ifa_addr->sa_family, family))
      continue;
    vek_addr_t tmp;
    if (vek_addr_from_sockaddr(&tmp, i->ifa_addr, nullptr) == 0)
      add_addr_copy(result, &tmp);
  }
  freeifaddrs(ifa);
  return result;
}

// The distance from one SIOCGIFCONF record to the next: where socket
// addresses carry their own length, the name plus the larger of that
// length and a plain sockaddr; elsewhere one whole ifreq.
template <class S>
size_t ifconf_record_size(const S *sa) {
  // The requires test is settled at compile time, and it has to depend on the template parameter:
  // in a plain function, naming a field that the system's sockaddr lacks would not compile.
  if constexpr (requires { sa->sa_len; })
    return IFNAMSIZ + std::max(sizeof(S), size_t(sa->sa_len));
  else
    return sizeof(struct ifreq);
}

// Asks for the whole configuration with a growing buffer, then leaves the parsing to
// ifconf_records_to_list_. NULL means that the socket or the ioctl failed.
smartlist_t *addresses_from_ifconf(int severity, sa_family_t family) {
  int fd = vek_open_socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    log_fn(severity, LD_NET, "socket failed: %s", strerror(errno));
    return nullptr;
  }
  size_t sz = 8192;
  char *buf = nullptr;
  smartlist_t *result = nullptr;
  for (;;) {
    buf = static_cast<char *>(vek_realloc(buf, sz));
    struct ifconf ifc;
    // The field is the buffer size on the way in and the number of bytes filled on the way out, so
    // it is set again on each round, as is the pointer, which the reallocation may have moved.
    ifc.ifc_len = int(sz);
    ifc.ifc_buf = buf;
    if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
      log_fn(severity, LD_NET, "ioctl failed: %s", strerror(errno));
      break;
    }
    // A buffer that is too small can be cut short without an error, so a result counts as complete
    // only with more than 4096 bytes left over. With 8192 bytes, 4000 filled leave 4192 and are
    // accepted; 4096 filled leave exactly 4096, and the call is repeated with 16384.
    if (sz - size_t(ifc.ifc_len) > 4096) {  // the system had room to spare
      result = ifconf_records_to_list_(buf, size_t(ifc.ifc_len), family);
      break;
    }
    sz *= 2;
  }
  vek_free(buf);
  vek_close_socket(fd);
  return result;
}

}  // namespace

// Walks records of an interface name of IFNAMSIZ bytes followed by a socket address. Records of
// other families and incomplete ones are stepped over, and trailing bytes too few for a name and a
// plain sockaddr end the walk.
smartlist_t *ifconf_records_to_list_(const char *buf, size_t len,
                                     sa_family_t family) {
  smartlist_t *result = smartlist_new();
  const size_t min_record = IFNAMSIZ + sizeof(struct sockaddr);
  size_t offset = 0;
  while (offset + min_record <= len) {
    struct sockaddr sa;
    // Copied out rather than read through a cast pointer, since a record may start at an address
    // not aligned for a sockaddr.
    memcpy(&sa, buf + offset + IFNAMSIZ, sizeof(sa));
    const size_t step = ifconf_record_size(&sa);
    // The last record may claim more than the buffer holds, so its address is limited to the bytes
    // that are left. The loop condition keeps this subtraction from wrapping.
    const size_t room = std::min(step, len - offset) - IFNAMSIZ;
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    memcpy(&ss, buf + offset + IFNAMSIZ, std::min(room, sizeof(ss)));
    // The address must be present in full for its family. Where a record is a 40-byte ifreq with a
    // 16-byte name, room is 24: enough for the 16 bytes of a sockaddr_in, too little for the 28 of
    // a sockaddr_in6.
    const bool complete =
        sa.sa_family == AF_INET ? room >= sizeof(struct sockaddr_in)
                                : room >= sizeof(struct sockaddr_in6);
    vek_addr_t tmp;
    if (wanted_family(sa.sa_family, family) && complete &&
        vek_addr_from_sockaddr(&tmp, reinterpret_cast<struct sockaddr *>(&ss),
                               nullptr) == 0)
      add_addr_copy(result, &tmp);
    // Either form of step is at least a name plus a plain sockaddr, so the walk always moves
    // forward.
    offset += step;
  }
  return result;
}

// The ioctl is asked through an IPv4 socket, so a request for IPv6 alone does not fall back to it
// and stays NULL.
smartlist_t *get_interface_addresses_raw(int severity, sa_family_t family) {
  smartlist_t *result = addresses_from_getifaddrs(severity, family);
  if (!result && (family == AF_UNSPEC || family == AF_INET))
    result = addresses_from_ifconf(severity, family);
  return result;
}

// Takes over ADDRS and returns the same list, or a new one for NULL. UDP_FN is called only when
// filtering leaves nothing, so one usable interface address is enough to skip it.
smartlist_t *interface_address6_list_filter_(smartlist_t *addrs,
                                             int severity, sa_family_t family,
                                             int include_internal,
                                             udp_address_fn_t udp_fn) {
  auto unwanted = [include_internal](const vek_addr_t *a) {
    return vek_addr_is_loopback(a) || vek_addr_is_multicast(a) ||
           (!include_internal && vek_addr_is_internal(a, 0));
  };
  if (addrs) {
    // Keeps the system's order, which interface_address6_pick_ depends on. The predicate frees an
    // element before it reports it for removal, because the list holds the only pointer to it.
    smartlist_del_keeporder_if<vek_addr_t>(addrs, [&](vek_addr_t *a) {
      if (!unwanted(a))
        return false;
      vek_free(a);
      return true;
    });
    if (smartlist_len(addrs) > 0)
      return addrs;
  } else {
    addrs = smartlist_new();
  }
  for (sa_family_t f : {sa_family_t(AF_INET), sa_family_t(AF_INET6)}) {
    if (family != AF_UNSPEC && family != f)
      continue;
    vek_addr_t addr;
    // Loopback and multicast are not tested again here; get_interface_address6_via_udp_socket_hack
    // already fails for them. A failure in one family does not stop the other, so AF_UNSPEC can
    // yield two addresses.
    if (udp_fn(severity, f, &addr) == 0 &&
        (include_internal || !vek_addr_is_internal(&addr, 0)))
      add_addr_copy(addrs, &addr);
  }
  return addrs;
}

smartlist_t *get_interface_address6_list(int severity, sa_family_t family,
                                         int include_internal) {
  return interface_address6_list_filter_(
      get_interface_addresses_raw(severity, family), severity, family,
      include_internal, get_interface_address6_via_udp_socket_hack);
}

int interface_address6_pick_(const smartlist_t *addrs, vek_addr_t *addr) {
  if (smartlist_len(addrs) == 0)
    return -1;
  for (const vek_addr_t *a : smartlist_items<vek_addr_t>(addrs)) {
    // Copied before the test, so that the last internal address remains when the loop runs out.
    // Internal A, internal B, external C, external D gives C; A and B alone give B.
    vek_addr_copy(addr, a);
    const bool internal = vek_addr_is_internal(a, 0);
    log_debug(LD_NET, "Found %s interface address '%s'",
              internal ? "internal" : "external", fmt_addr(a));
    if (!internal)
      break;
  }
  return 0;
}

int get_interface_address6(int severity, sa_family_t family,
                           vek_addr_t *addr) {
  vek_assert(addr);
  vek_addr_make_unspec(addr);
  // Internal addresses are asked for so that the pick has something to fall back on. This also
  // means that an internal interface address keeps the UDP method from being tried.
  smartlist_t *addrs = get_interface_address6_list(severity, family, 1);
  int r = interface_address6_pick_(addrs, addr);
  interface_address6_list_free(addrs);
  return r;
}

int get_interface_address(int severity, uint32_t *addr) {
  vek_assert(addr);
  vek_addr_t local;
  // The caller's value is written only on success and keeps its old content on failure.
  int r = get_interface_address6(severity, AF_INET, &local);
  if (r == 0)
    *addr = vek_addr_to_ipv4h(&local);
  return r;
}

int get_interface_address6_via_udp_socket_hack(int severity,
                                               sa_family_t family,
                                               vek_addr_t *addr) {
  vek_assert(addr);
  vek_addr_make_unspec(addr);
  // Public addresses only steer the system's route choice: connecting a
  // datagram socket sends nothing.
  vek_addr_t target;
  if (family == AF_INET6) {
    static const uint8_t v6[16] = {0x20, 0x01, 0x05, 0x03, 0xba, 0x3e, 0, 0,
                                   0,    0,    0,    0,    0,    2,    0, 0x30};
    vek_addr_from_ipv6_bytes(&target, v6);
  } else {
    vek_addr_from_ipv4h(&target, 0xc6290004);  // 198.41.0.4
  }
  struct sockaddr_storage ss;
  socklen_t len = vek_addr_to_sockaddr(
      &target, 9, reinterpret_cast<struct sockaddr *>(&ss), sizeof(ss));

  // The steps form a chain in which the first failure logs and leaves r at -1. Connecting must
  // come before reading the local address: it is the connect that makes the system choose a route
  // and a source address.
  int r = -1;
  int sock = vek_open_socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (sock < 0) {
    log_fn(severity, LD_NET, "unable to create socket: %s", strerror(errno));
  } else if (vek_connect_socket(sock, reinterpret_cast<struct sockaddr *>(&ss),
                                len) < 0) {
    log_fn(severity, LD_NET, "connect() failed: %s", strerror(errno));
  } else if (vek_addr_from_getsockname(addr, sock) < 0) {
    log_fn(severity, LD_NET,
           "getsockname() to determine interface failed: %s",
           strerror(errno));
  } else if (vek_addr_is_loopback(addr) || vek_addr_is_multicast(addr)) {
    log_fn(severity, LD_NET,
           "Address that we determined via UDP socket magic is unsuitable "
           "for public comms.");
  } else {
    r = 0;
  }
  if (sock >= 0)
    vek_close_socket(sock);
  // The address may already be filled in when it turns out to be unsuitable, so it is cleared
  // again here.
  if (r < 0)
    vek_addr_make_unspec(addr);
  return r;
}

void interface_address6_list_free_(smartlist_t *addrs) {
  smartlist_free_all(addrs);
}
