// Text forms of addresses.
#include <cstring>
#include <sys/un.h>

#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/inaddr.h"
#include "lib/string/printf.h"

// Writes the text of addr into dest and returns dest, or nullptr when the family has no text form
// or len is too small. decorate matters for IPv6 alone, where it adds square brackets.
const char *vek_addr_to_str(char *dest, const vek_addr_t *addr, size_t len,
                            int decorate) {
  vek_assert(addr);
  vek_assert(dest);
  switch (addr->family) {
    case AF_UNIX:
      return vek_snprintf(dest, len, "AF_UNIX") < 0 ? nullptr : dest;
    case AF_INET:
      if (len < 8)
        return nullptr;
      return vek_inet_ntop(AF_INET, &addr->addr.in_addr, dest, len);
    case AF_INET6:
      // "::" and its NUL need 3 bytes, and brackets make that 5. The check also keeps len - 2
      // below from wrapping around.
      if (len < (decorate ? 5u : 3u))
        return nullptr;
      if (!decorate)
        return vek_inet_ntop(AF_INET6, &addr->addr.in6_addr, dest, len);
      // The text starts one byte in, leaving room for '[', and len - 2 holds back the two bracket
      // bytes. "::1" thus becomes "[::1]", 6 bytes with its NUL.
      if (!vek_inet_ntop(AF_INET6, &addr->addr.in6_addr, dest + 1, len - 2))
        return nullptr;
      // Must come before strlen, which would otherwise read an unset first byte.
      dest[0] = '[';
      {
        size_t n = strlen(dest);
        dest[n] = ']';
        dest[n + 1] = '\0';
      }
      return dest;
    default:
      return nullptr;
  }
}

// Returns a heap copy that the caller frees. An address without a text form gives placeholder
// text, so a caller can't detect the failure from a null result.
char *vek_addr_to_str_dup(const vek_addr_t *addr) {
  char buf[VEK_ADDR_BUF_LEN];
  if (vek_addr_to_str(buf, addr, sizeof(buf), 0))
    return vek_strdup(buf);
  return vek_strdup("<unknown address type>");
}

const char *fmt_addr_impl(const vek_addr_t *addr, int decorate) {
  // Shared by all calls: a second call overwrites the text returned by the first, so copy a result
  // that has to last. Threads must not use it at the same time.
  static char buf[VEK_ADDR_BUF_LEN];
  if (!addr)
    return "<null>";
  if (vek_addr_to_str(buf, addr, sizeof(buf), decorate))
    return buf;
  return "???";
}

const char *fmt_addrport(const vek_addr_t *addr, uint16_t port) {
  // The six extra bytes hold the longest suffix, ":65535".
  static char buf[VEK_ADDR_BUF_LEN + 6];
  vek_snprintf(buf, sizeof(buf), "%s:%u", fmt_and_decorate_addr(addr),
               unsigned(port));
  return buf;
}

const char *fmt_addr32(uint32_t addr) {
  static char buf[16];
  struct in_addr in;
  in.s_addr = htonl(addr);
  vek_inet_ntoa(&in, buf, sizeof(buf));
  return buf;
}

const char *fmt_addr32_port(uint32_t addr, uint16_t port) {
  // 15 characters of address, a colon, five port digits and the NUL.
  static char buf[22];
  vek_snprintf(buf, sizeof(buf), "%s:%u", fmt_addr32(addr), unsigned(port));
  return buf;
}

// Like fmt_addr32, takes host order, but returns heap memory that the caller frees.
char *vek_dup_ip(uint32_t addr) {
  char buf[16];
  struct in_addr in;
  in.s_addr = htonl(addr);
  if (vek_inet_ntoa(&in, buf, sizeof(buf)) < 0) {
    vek_assertf_nonfatal(false, "Failed to duplicate IP %08X", addr);
    return nullptr;
  }
  return vek_strdup(buf);
}

char *vek_sockaddr_to_str(const struct sockaddr *sa) {
  vek_assert(sa);
  char *result = nullptr;
  switch (sa->sa_family) {
    case AF_UNSPEC:
      return vek_strdup("unspec");
    case AF_UNIX: {
      const auto *sun = reinterpret_cast<const struct sockaddr_un *>(sa);
      // sun_path may fill its array without a terminating NUL, so strnlen bounds both the scan and
      // the precision given to "%.*s".
      vek_asprintf(&result, "unix:%.*s",
                   int(strnlen(sun->sun_path, sizeof(sun->sun_path))),
                   sun->sun_path);
      return result;
    }
    case AF_INET:
    case AF_INET6: {
      vek_addr_t addr;
      uint16_t port = 0;
      if (vek_addr_from_sockaddr(&addr, sa, &port) < 0)
        return nullptr;
      char buf[VEK_ADDR_BUF_LEN];
      // Brackets keep the port apart from the colons of an IPv6 address, as in "[::1]:80".
      if (!vek_addr_to_str(buf, &addr, sizeof(buf), 1))
        return nullptr;
      vek_asprintf(&result, "%s:%d", buf, int(port));
      return result;
    }
    default:
      return nullptr;
  }
}

const char *fmt_af_family(sa_family_t family) {
  switch (family) {
    case AF_UNSPEC:
      return "unspecified";
    case AF_UNIX:
      return "UNIX socket";
    case AF_INET:
      return "IPv4";
    case AF_INET6:
      return "IPv6";
    default: {
      // Kept across calls, so an odd family seen repeatedly is logged once and not on each call.
      static bool warned = false;
      if (!warned) {
        warned = true;
        log_warn(LD_BUG, "Called with unknown address family %d",
                 int(family));
      }
      return "unknown";
    }
  }
}

const char *fmt_addr_family(const vek_addr_t *addr) {
  IF_BUG_ONCE(!addr) { return "NULL pointer"; }
  return fmt_af_family(addr->family);
}

// Returns the length of the name written, or -1 for other families or an IPv6 buffer that is too
// small.
int vek_addr_to_PTR_name(char *out, size_t outlen, const vek_addr_t *addr) {
  vek_assert(out);
  vek_assert(addr);
  if (addr->family == AF_INET) {
    const uint32_t a = vek_addr_to_ipv4h(addr);
    return vek_snprintf(out, outlen, "%d.%d.%d.%d.in-addr.arpa",
                        int(a & 0xff), int(a >> 8 & 0xff),
                        int(a >> 16 & 0xff), int(a >> 24 & 0xff));
  }
  if (addr->family == AF_INET6) {
    static const char hex[] = "0123456789abcdef";
    // 32 hex digits with a dot after each make 64 characters, "ip6.arpa" adds 8, and the NUL needs
    // a 73rd byte.
    if (outlen <= 72)
      return -1;
    const uint8_t *bytes = addr->addr.in6_addr.s6_addr;
    char *cp = out;
    for (int i = 15; i >= 0; --i) {
      *cp++ = hex[bytes[i] & 0xf];
      *cp++ = '.';
      *cp++ = hex[bytes[i] >> 4];
      *cp++ = '.';
    }
    // Nine bytes, so the terminating NUL is copied too.
    memcpy(cp, "ip6.arpa", 9);
    return 72;
  }
  return -1;
}
