// Address literals, "host:port" texts and reverse-lookup names.
#include <cstring>
#include <string>

#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/inaddr.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"

namespace {

// Reads "a.b.c.d" before ".in-addr.arpa" (in reverse byte order).
int parse_ptr_ipv4(vek_addr_t *result, const char *address, int family) {
  // A name of the other family is an error, while AF_UNSPEC lets either kind through.
  if (family == AF_INET6)
    return -1;
  // The caller has already matched this suffix, so the subtraction can't wrap. What remains must
  // fit quad with its NUL, hence at most 15 characters.
  const size_t len = strlen(address) - strlen(".in-addr.arpa");
  if (len >= 16)
    return -1;
  char quad[16];
  memcpy(quad, address, len);
  quad[len] = '\0';
  struct in_addr in;
  if (!vek_inet_aton(quad, &in))
    return -1;
  if (result) {
    uint32_t reversed = __builtin_bswap32(ntohl(in.s_addr));
    vek_addr_from_ipv4h(result, reversed);
  }
  return 1;
}

// Reads 32 "nibble." pairs, least significant first, then "ip6.arpa".
int parse_ptr_ipv6(vek_addr_t *result, const char *address, int family) {
  if (family == AF_INET)
    return -1;
  uint8_t bytes[16] = {};
  const char *cp = address;
  for (int n = 0; n < 32; ++n) {
    // A name that ends early puts its NUL in cp[0], which is no hex digit, so cp[1] is never read
    // past the end.
    if (!vek_isxdigit(cp[0]) || cp[1] != '.')
      return -1;
    const int v = vek_hex_digit_value(cp[0]);
    // Digits 0 and 1 fill byte 15 and digits 30 and 31 fill byte 0, low half first: a name
    // starting "1.2." gives a last byte of 0x21.
    uint8_t &byte = bytes[15 - n / 2];
    byte = uint8_t(n % 2 ? byte | v << 4 : v);
    cp += 2;
  }
  // Nothing may stand between the 32nd pair and the suffix, so longer names fail here.
  if (strcasecmp(cp, "ip6.arpa") != 0)
    return -1;
  if (result)
    vek_addr_from_ipv6_bytes(result, bytes);
  return 1;
}

}  // namespace

int vek_addr_parse_impl(vek_addr_t *addr, const char *src,
                        int allow_ipv6_without_brackets) {
  vek_assert(addr);
  vek_assert(src);
  const size_t len = strlen(src);
  struct in6_addr in6;
  struct in_addr in;
  if (len && src[0] == '[' && src[len - 1] == ']') {
    std::string inner(src + 1, len >= 2 ? len - 2 : 0);
    if (vek_inet_pton(AF_INET6, inner.c_str(), &in6) == 1) {
      vek_addr_from_in6(addr, &in6);
      return AF_INET6;
    }
  } else if (allow_ipv6_without_brackets &&
             vek_inet_pton(AF_INET6, src, &in6) == 1) {
    vek_addr_from_in6(addr, &in6);
    return AF_INET6;
  } else if (vek_inet_pton(AF_INET, src, &in) == 1) {
    vek_addr_from_ipv4n(addr, in.s_addr);
    return AF_INET;
  }
  vek_addr_make_unspec(addr);
  return -1;
}

// Gives the caller a heap copy of the host part to free, or nullptr on failure. A port of 0 means
// none was written, which is why the accepted range starts at 1.
int vek_addr_port_split(int severity, const char *addrport,
                        char **address_out, uint16_t *port_out) {
  vek_assert(addrport);
  vek_assert(address_out);
  vek_assert(port_out);
  vek_addr_t tmp;
  // Has to precede the colon search, which would cut "[::1]" inside its brackets.
  if (vek_addr_parse(&tmp, addrport) == AF_INET6) {
    *address_out = vek_strdup(addrport);
    *port_out = 0;
    return 0;
  }
  // The last colon is the separator, so "[::1]:80" splits into "[::1]" and 80.
  const char *colon = strrchr(addrport, ':');
  if (!colon) {
    *address_out = vek_strdup(addrport);
    *port_out = 0;
    return 0;
  }
  int ok = 0;
  long port = vek_parse_long(colon + 1, 10, 1, 65535, &ok, nullptr);
  if (!ok) {
    log_fn(severity, LD_GENERAL, "Port %s out of range", escaped(colon + 1));
    *address_out = nullptr;
    *port_out = 0;
    return -1;
  }
  *address_out = vek_strndup(addrport, size_t(colon - addrport));
  *port_out = uint16_t(port);
  return 0;
}

// Succeeds only for an address literal with a port, either written or taken from default_port. A
// negative default_port makes the written port mandatory.
int vek_addr_port_parse(int severity, const char *addrport,
                        vek_addr_t *address_out, uint16_t *port_out,
                        int default_port) {
  vek_assert(addrport);
  vek_assert(address_out);
  vek_assert(port_out);
  char *host = nullptr;
  int result = -1;
  if (vek_addr_port_split(severity, addrport, &host, port_out) == 0) {
    const bool has_port = *port_out != 0;
    if (!has_port && default_port >= 0)
      *port_out = uint16_t(default_port);
    // An IPv6 host followed by a port needs brackets: "1:2:3:4:5:6:7:8:80" splits at its last
    // colon, and its host is then refused.
    if ((has_port || default_port >= 0) &&
        vek_addr_parse_impl(address_out, host, !has_port) >= 0)
      result = 0;
  }
  vek_free(host);
  // The split may have stored a port before the host was refused, so both outputs are reset.
  if (result < 0) {
    vek_addr_make_unspec(address_out);
    *port_out = 0;
  }
  return result;
}

// Returns 1 when parsed, 0 when the text is neither a reverse name nor an accepted literal, and -1
// for a malformed reverse name or a family mismatch. A null result only checks the text.
int vek_addr_parse_PTR_name(vek_addr_t *result, const char *address,
                            int family, int accept_regular) {
  vek_assert(address);
  if (!strcasecmpend(address, ".in-addr.arpa"))
    return parse_ptr_ipv4(result, address, family);
  if (!strcasecmpend(address, ".ip6.arpa"))
    return parse_ptr_ipv6(result, address, family);
  if (!accept_regular)
    return 0;
  vek_addr_t tmp;
  int parsed = vek_addr_parse(&tmp, address);
  if (parsed < 0)
    return 0;
  if (parsed != family && family != AF_UNSPEC)
    return -1;
  if (result)
    vek_addr_copy(result, &tmp);
  return 1;
}
