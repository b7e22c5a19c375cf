// Building addresses, copies, socket-address conversion, address-and-port
// pairs.
#include "lib/net/address.h"

#include <cstring>

#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

// Sets the length field of a socket address on systems that have one.
template <class S>
void set_sockaddr_len(S *sa) {
  // The tests are settled at compile time from the members of S, so where neither field exists the
  // body is empty.
  if constexpr (requires { sa->sin_len; })
    sa->sin_len = sizeof(S);
  else if constexpr (requires { sa->sin6_len; })
    sa->sin6_len = sizeof(S);
}

}  // namespace

void vek_addr_make_unspec(vek_addr_t *a) {
  vek_assert(a);
  memset(a, 0, sizeof(*a));
  a->family = AF_UNSPEC;
}

void vek_addr_make_null(vek_addr_t *a, sa_family_t family) {
  vek_assert(a);
  memset(a, 0, sizeof(*a));
  // The record keeps the family in one byte, so FAMILY has to fit in 0..255.
  a->family = uint8_t(family);
}

void vek_addr_from_ipv4n(vek_addr_t *dest, uint32_t v4addr) {
  vek_assert(dest);
  memset(dest, 0, sizeof(*dest));
  dest->family = AF_INET;
  dest->addr.in_addr.s_addr = v4addr;
}

void vek_addr_from_ipv6_bytes(vek_addr_t *dest, const uint8_t *bytes) {
  vek_assert(dest);
  vek_assert(bytes);
  memset(dest, 0, sizeof(*dest));
  dest->family = AF_INET6;
  memcpy(dest->addr.in6_addr.s6_addr, bytes, 16);
}

void vek_addr_from_in6(vek_addr_t *dest, const struct in6_addr *in6) {
  vek_assert(in6);
  vek_addr_from_ipv6_bytes(dest, in6->s6_addr);
}

void vek_addr_copy(vek_addr_t *dest, const vek_addr_t *src) {
  // memcpy must not be given overlapping memory, so a self-copy ends here. The test precedes the
  // assertions, so two null pointers also return quietly.
  if (src == dest)
    return;
  vek_assert(src);
  vek_assert(dest);
  memcpy(dest, src, sizeof(*dest));
}

void vek_addr_copy_tight(vek_addr_t *dest, const vek_addr_t *src) {
  // Clearing DEST would wipe SRC if both were one record, so a self-copy is fatal here, unlike in
  // vek_addr_copy.
  vek_assert(src != dest);
  vek_assert(src);
  vek_assert(dest);
  memset(dest, 0, sizeof(*dest));
  dest->family = src->family;
  switch (src->family) {
    case AF_INET:
      dest->addr.in_addr.s_addr = src->addr.in_addr.s_addr;
      break;
    case AF_INET6:
      memcpy(dest->addr.in6_addr.s6_addr, src->addr.in6_addr.s6_addr, 16);
      break;
    case AF_UNSPEC:
      break;
    default:
      // Other families, AF_UNIX included, are reported once; DEST then holds the family and zero
      // address bytes.
      vek_assert_nonfatal_once(src->family == AF_UNSPEC);
      break;
  }
}

void vek_addr_copy_ipv6_bytes(uint8_t *dest, const vek_addr_t *src) {
  vek_assert(dest);
  vek_assert(src);
  // Cleared before the family check, so a caller passing another family still gets 16 defined zero
  // bytes.
  memset(dest, 0, 16);
  IF_BUG_ONCE(src->family != AF_INET6) { return; }
  memcpy(dest, src->addr.in6_addr.s6_addr, 16);
}

socklen_t vek_addr_to_sockaddr(const vek_addr_t *a, uint16_t port,
                               struct sockaddr *sa_out, socklen_t len) {
  vek_assert(a);
  vek_assert(sa_out);
  // This clears LEN bytes before the size is checked, so LEN must not exceed the real room, and a
  // return of 0 leaves the buffer zeroed.
  memset(sa_out, 0, len);
  if (a->family == AF_INET) {
    struct sockaddr_in sin {};
    if (len < sizeof(sin))
      return 0;
    set_sockaddr_len(&sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = a->addr.in_addr.s_addr;
    memcpy(sa_out, &sin, sizeof(sin));
    return sizeof(sin);
  }
  if (a->family == AF_INET6) {
    struct sockaddr_in6 sin6 {};
    if (len < sizeof(sin6))
      return 0;
    set_sockaddr_len(&sin6);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    memcpy(&sin6.sin6_addr, &a->addr.in6_addr, sizeof(sin6.sin6_addr));
    memcpy(sa_out, &sin6, sizeof(sin6));
    return sizeof(sin6);
  }
  return 0;
}

int vek_addr_from_sockaddr(vek_addr_t *a, const struct sockaddr *sa,
                           uint16_t *port_out) {
  vek_assert(a);
  vek_assert(sa);
  switch (sa->sa_family) {
    case AF_INET: {
      struct sockaddr_in sin;
      // No length is passed in, so the caller must have the full structure of the stated family
      // behind SA; sockaddr_in6 is larger than a plain sockaddr.
      memcpy(&sin, sa, sizeof(sin));
      vek_addr_from_ipv4n(a, sin.sin_addr.s_addr);
      if (port_out)
        *port_out = ntohs(sin.sin_port);
      return 0;
    }
    case AF_INET6: {
      struct sockaddr_in6 sin6;
      memcpy(&sin6, sa, sizeof(sin6));
      // Scope id and flow information have no place in vek_addr_t and are dropped, so fe80::1 on
      // two interfaces gives equal addresses.
      vek_addr_from_in6(a, &sin6.sin6_addr);
      if (port_out)
        *port_out = ntohs(sin6.sin6_port);
      return 0;
    }
    case AF_UNIX:
      vek_addr_make_null(a, AF_UNIX);
      return 0;
    default:
      vek_addr_make_unspec(a);
      return -1;
  }
}

vek_addr_port_t *vek_addr_port_new(const vek_addr_t *addr, uint16_t port) {
  auto *ap = vek_new_zero<vek_addr_port_t>();
  // Without ADDR the zeroed pair keeps family 0, which is AF_UNSPEC.
  if (addr)
    vek_addr_copy(&ap->addr, addr);
  ap->port = port;
  return ap;
}

void vek_addr_port_set(vek_addr_port_t *ap, const vek_addr_t *addr,
                       uint16_t port) {
  // ADDR may point at AP's own address: the copy then does nothing and only the port changes.
  vek_addr_copy(&ap->addr, addr);
  ap->port = port;
}

void vek_addr_port_copy(vek_addr_port_t *dest,
                        const vek_addr_port_t *source) {
  vek_assert(dest);
  vek_assert(source);
  memcpy(dest, source, sizeof(*dest));
}

int vek_addr_port_eq(const vek_addr_port_t *a, const vek_addr_port_t *b) {
  return vek_addr_compare(&a->addr, &b->addr, CMP_EXACT) == 0 &&
         a->port == b->port;
}
