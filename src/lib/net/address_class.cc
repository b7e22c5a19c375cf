// Classification, comparison and hashing of addresses.
#include <cstring>

#include "ext/siphash/siphash.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/net/address.h"

namespace {

// An IPv6 address in ::ffff:0:0/96.
bool is_v4_mapped(const uint8_t *b) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(b, prefix, sizeof(prefix)) == 0;
}

// The IPv4 form (host order) of an IPv4 or IPv4-mapped IPv6 address.
uint32_t ipv4h_of(const vek_addr_t *a) {
  if (a->family == AF_INET)
    return vek_addr_to_ipv4h(a);
  // The family is not checked here, so callers make sure with vek_addr_is_v4 first. The last four
  // bytes are in network order: 1, 2, 3, 4 become 0x01020304.
  const uint8_t *b = a->addr.in6_addr.s6_addr;
  return uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 |
         uint32_t(b[14]) << 8 | b[15];
}

bool ipv4_is_internal(uint32_t a, bool for_listening) {
  const bool shared = (a & 0xffc00000) == 0x64400000;  // 100.64/10
  if (for_listening && (a == 0 || shared))
    return false;
  return (a & 0xff000000) == 0x00000000 ||  // 0/8
         (a & 0xff000000) == 0x0a000000 ||  // 10/8
         (a & 0xff000000) == 0x7f000000 ||  // 127/8
         shared ||
         (a & 0xfff00000) == 0xac100000 ||  // 172.16/12
         (a & 0xffff0000) == 0xc0a80000 ||  // 192.168/16
         (a & 0xffff0000) == 0xa9fe0000;    // 169.254/16
}

bool ipv6_is_internal(const uint8_t *b, bool for_listening) {
  // The mask drops the lowest bit, so a first byte of 0xfc or 0xfd matches.
  if ((b[0] & 0xfe) == 0xfc)  // fc00::/7
    return true;
  if (b[0] == 0xfe && ((b[1] & 0xc0) == 0x80 || (b[1] & 0xc0) == 0xc0))
    return true;  // fe80::/10, fec0::/10
  static const uint8_t zero15[15] = {};
  // The two addresses share 15 zero bytes and differ in the last. ::1 is internal in both modes,
  // :: only when not listening.
  if (memcmp(b, zero15, 15) == 0 && b[15] <= 1)  // :: and ::1
    return !(for_listening && b[15] == 0);
  return false;
}

int compare_u32(uint32_t a, uint32_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// The first MBITS (1..32) bits of two IPv4 values.
int compare_ipv4_prefix(uint32_t a, uint32_t b, int mbits) {
  if (mbits < 32) {
    a >>= 32 - mbits;
    b >>= 32 - mbits;
  }
  return compare_u32(a, b);
}

int compare_ipv6_prefix(const uint8_t *a, const uint8_t *b, int mbits) {
  // maskbits_t can hold up to 255; without the cap the comparison would read past the 16 bytes.
  if (mbits > 128)
    mbits = 128;
  // Whole bytes are compared first, then the high bits of the next one: 20 bits give 2 bytes and
  // the top 4 bits of the third. At 128 the leftover is 0, so index 16 is never read.
  const int bytes = mbits >> 3;
  const int leftover = mbits & 7;
  if (bytes) {
    int r = vek_memcmp(a, b, size_t(bytes));
    if (r)
      return r;
  }
  if (leftover) {
    return compare_u32(uint32_t(a[bytes] >> (8 - leftover)),
                       uint32_t(b[bytes] >> (8 - leftover)));
  }
  return 0;
}

// Families differ. Semantic comparison matches an IPv4-mapped IPv6 address
// with its IPv4 form; otherwise the smaller family number sorts first.
int compare_across_families(const vek_addr_t *a1, const vek_addr_t *a2,
                            int mbits, vek_addr_comparison_t how) {
  if (how == CMP_SEMANTIC) {
    // An empty prefix matches whatever the families are, and compare_ipv4_prefix cannot take a
    // length of 0.
    if (mbits == 0)
      return 0;
    const int eff1 = vek_addr_is_v4(a1) ? AF_INET : a1->family;
    const int eff2 = vek_addr_is_v4(a2) ? AF_INET : a2->family;
    // The real families differ, so equal effective ones mean that one address is IPv4 and the
    // other IPv4-mapped, which is what ipv4h_of needs.
    if (eff1 == eff2) {
      // The length is counted in the form of the first address. If that is IPv6, the mapped prefix
      // uses up 96 bits, so 104 compares the top 8 bits of the IPv4 part. If it is IPv4, 24 means
      // 24 IPv4 bits, so swapping the arguments can change the result.
      if (a1->family == AF_INET6) {
        if (mbits <= 96)
          return 0;
        mbits -= 96;
      }
      return compare_ipv4_prefix(ipv4h_of(a1), ipv4h_of(a2), mbits);
    }
  }
  return a1->family < a2->family ? -1 : 1;
}

// The bytes an address hashes over; false for families that have none.
bool hash_input(const vek_addr_t *addr, const void **data, size_t *len) {
  // An unspecified address has no bytes of its own, so all of them hash over this fixed input and
  // agree under the same key.
  static const uint8_t unspec_input[8] = {0x9f, 0xf0, 0x4d, 0x4e,
                                          0x42, 0x53, 0x98, 0x92};
  switch (addr->family) {
    case AF_INET:
      *data = &addr->addr.in_addr.s_addr;
      *len = 4;
      return true;
    // A mapped address hashes over its 16 bytes, not as its IPv4 form. Addresses equal only under
    // CMP_SEMANTIC can therefore hash differently, and a table using these hashes has to compare
    // with CMP_EXACT.
    case AF_INET6:
      *data = addr->addr.in6_addr.s6_addr;
      *len = 16;
      return true;
    case AF_UNSPEC:
      *data = unspec_input;
      *len = sizeof(unspec_input);
      return true;
    default:
      vek_assert_nonfatal_once(addr->family == AF_UNSPEC);
      return false;
  }
}

}  // namespace

int vek_addr_is_internal_(const vek_addr_t *addr, int for_listening,
                          const char *filename, int lineno) {
  vek_assert(addr);
  if (addr->family == AF_INET || (addr->family == AF_INET6 &&
                                  vek_addr_is_v4(addr)))
    return ipv4_is_internal(ipv4h_of(addr), for_listening);
  if (addr->family == AF_INET6)
    return ipv6_is_internal(addr->addr.in6_addr.s6_addr, for_listening);

  log_warn(LD_BUG,
           "vek_addr_is_internal() called from %s:%d with a non-IP address "
           "of type %d",
           filename, lineno, int(addr->family));
  vek_assert_nonfatal_once(addr->family == AF_INET ||
                           addr->family == AF_INET6);
  return 1;
}

int vek_addr_is_loopback(const vek_addr_t *addr) {
  vek_assert(addr);
  switch (addr->family) {
    case AF_INET6: {
      static const uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 0, 1};
      return memcmp(addr->addr.in6_addr.s6_addr, loopback6, 16) == 0;
    }
    case AF_INET:
      return (vek_addr_to_ipv4h(addr) & 0xff000000) == 0x7f000000;
    case AF_UNSPEC:
      return 0;
    default:
      vek_assert_nonfatal_once(addr->family == AF_INET ||
                               addr->family == AF_INET6);
      return 0;
  }
}

int vek_addr_is_multicast(const vek_addr_t *addr) {
  vek_assert(addr);
  if (addr->family == AF_INET)
    return (vek_addr_to_ipv4h(addr) >> 24) == 224;
  if (addr->family == AF_INET6)
    return addr->addr.in6_addr.s6_addr[0] == 0xff;
  return 0;
}

int vek_addr_is_null(const vek_addr_t *addr) {
  vek_assert(addr);
  static const uint8_t zero16[16] = {};
  switch (addr->family) {
    case AF_INET6:
      return memcmp(addr->addr.in6_addr.s6_addr, zero16, 16) == 0;
    case AF_INET:
      return addr->addr.in_addr.s_addr == 0;
    case AF_UNIX:
    case AF_UNSPEC:
      return 1;
    default:
      log_warn(LD_BUG, "Called with unknown address family %d",
               int(addr->family));
      return 0;
  }
}

int vek_addr_is_v4(const vek_addr_t *addr) {
  vek_assert(addr);
  if (addr->family == AF_INET)
    return 1;
  return addr->family == AF_INET6 && is_v4_mapped(addr->addr.in6_addr.s6_addr);
}

int vek_addr_is_v6(const vek_addr_t *addr) {
  vek_assert(addr);
  // An IPv4-mapped address passes both this test and vek_addr_is_v4, so the two do not exclude
  // each other.
  return addr->family == AF_INET6;
}

int vek_addr_is_valid(const vek_addr_t *addr, int allow_null) {
  if (!addr)
    return 0;
  if (allow_null)
    return addr->family == AF_INET || addr->family == AF_INET6;
  // AF_UNSPEC and AF_UNIX count as null, so they are refused here as well.
  return !vek_addr_is_null(addr);
}

int vek_addr_is_valid_ipv4n(uint32_t v4n_addr, int allow_zero) {
  return allow_zero || v4n_addr != 0;
}

int vek_port_is_valid(uint16_t port, int allow_zero) {
  return allow_zero || port != 0;
}

int vek_addr_port_is_valid_ap(const vek_addr_port_t *ap, int allow_null) {
  return vek_addr_port_is_valid(&ap->addr, ap->port, allow_null);
}

int vek_addr_port_is_valid(const vek_addr_t *addr, uint16_t port,
                           int allow_null) {
  return vek_addr_is_valid(addr, allow_null) &&
         vek_port_is_valid(port, allow_null);
}

int vek_addr_compare(const vek_addr_t *addr1, const vek_addr_t *addr2,
                     vek_addr_comparison_t how) {
  // 128 covers a full address in each case: IPv4 compares whole from 32 up, and a mapped first
  // address has 128 - 96 = 32 bits left.
  return vek_addr_compare_masked(addr1, addr2, 128, how);
}

int vek_addr_compare_masked(const vek_addr_t *addr1, const vek_addr_t *addr2,
                            maskbits_t mbits, vek_addr_comparison_t how) {
  vek_assert(addr1);
  vek_assert(addr2);
  // HOW matters only across families; two IPv6 addresses are compared by their bytes even when
  // both are mapped.
  if (addr1->family != addr2->family)
    return compare_across_families(addr1, addr2, mbits, how);
  switch (addr1->family) {
    case AF_UNSPEC:
      return 0;
    case AF_UNIX:
      // Local-socket addresses carry no path: only a record equals itself.
      if (addr1 == addr2)
        return 0;
      // The order follows the records' places in memory, so it holds only while they stay put, and
      // a copy never equals its original.
      return reinterpret_cast<uintptr_t>(addr1) <
                     reinterpret_cast<uintptr_t>(addr2)
                 ? -1
                 : 1;
    case AF_INET:
      if (mbits == 0)
        return 0;
      return compare_ipv4_prefix(vek_addr_to_ipv4h(addr1),
                                 vek_addr_to_ipv4h(addr2), mbits);
    case AF_INET6:
      return compare_ipv6_prefix(addr1->addr.in6_addr.s6_addr,
                                 addr2->addr.in6_addr.s6_addr, mbits);
    default:
      vek_assert_nonfatal_once(addr1->family == AF_INET ||
                               addr1->family == AF_INET6);
      return 0;
  }
}

uint64_t vek_addr_hash(const vek_addr_t *addr) {
  vek_assert(addr);
  const void *data;
  size_t len;
  // data and len are set only when hash_input returns true. Families without input, AF_UNIX among
  // them, share the hash 0.
  if (!hash_input(addr, &data, &len))
    return 0;
  return siphash24g(data, len);
}

uint64_t vek_addr_keyed_hash(const struct sipkey *key,
                             const vek_addr_t *addr) {
  vek_assert(key);
  vek_assert(addr);
  const void *data;
  size_t len;
  if (!hash_input(addr, &data, &len))
    return 0;
  return siphash24(data, len, key);
}
