// Name lookups through getaddrinfo.
#include "lib/net/resolve.h"

#include <cstring>
#include <netdb.h>

#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/util_string.h"

namespace {

// The result to use: with no family wanted the first IPv4 one, else the
// first IPv6 one; with a family wanted the first of that family; else the
// first result.
const struct addrinfo *pick_result(const struct addrinfo *res,
                                   uint16_t family) {
  // The order of the resolver's results counts only within a family: for AF_UNSPEC, an IPv6 result
  // followed by an IPv4 one gives the IPv4 one.
  const int preferred = family == AF_UNSPEC ? AF_INET : family;
  for (const struct addrinfo *r = res; r; r = r->ai_next) {
    if (r->ai_family == preferred)
      return r;
  }
  if (family == AF_UNSPEC) {
    for (const struct addrinfo *r = res; r; r = r->ai_next) {
      if (r->ai_family == AF_INET6)
        return r;
    }
  }
  return res;
}

int lookup_with_getaddrinfo(const char *name, uint16_t family,
                            vek_addr_t *addr) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = family;
  // Without a socket type, getaddrinfo would repeat each address once for every type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *res = nullptr;
  const int err = getaddrinfo(name, nullptr, &hints, &res);
  // Nothing has been allocated on an error, so there is no list to free on this path.
  if (err != 0)
    return err == EAI_AGAIN ? 1 : -1;
  int result = -1;
  const struct addrinfo *best = res ? pick_result(res, family) : nullptr;
  if (best && (best->ai_family == AF_INET || best->ai_family == AF_INET6) &&
      vek_addr_from_sockaddr(addr, best->ai_addr, nullptr) == 0)
    result = 0;
  // The chosen entry points into this list, so it must be converted before the list is freed.
  freeaddrinfo(res);
  return result;
}

}  // namespace

// Tries NAME as a literal first and asks the resolver only when it is none. Every failure runs on
// to the clearing at the end, while successes return early.
int vek_addr_lookup(const char *name, uint16_t family, vek_addr_t *addr) {
  vek_assert(name);
  vek_assert(addr);
  vek_assert(family == AF_INET || family == AF_INET6 || family == 0);
  int result = -1;
  vek_addr_t literal;
  if (!*name) {
    result = -1;
  } else if (vek_addr_parse(&literal, name) >= 0) {
    // A literal of the wrong family is a final failure and is not passed to the resolver: "::1"
    // with AF_INET gives -1.
    if (family == AF_UNSPEC || vek_addr_family(&literal) == family) {
      vek_addr_copy(addr, &literal);
      return 0;
    }
  } else {
    result = lookup_with_getaddrinfo(name, family, addr);
    if (result == 0)
      return 0;
  }
  vek_addr_make_unspec(addr);
  return result;
}

int vek_lookup_hostname(const char *name, uint32_t *addr) {
  vek_assert(addr);
  vek_addr_t found;
  int r = vek_addr_lookup(name, AF_INET, &found);
  if (r != 0)
    return r;
  // Checks the family once more, because pick_result may fall back to a result of another family
  // and the conversion below is for IPv4.
  if (vek_addr_family(&found) != AF_INET)
    return -1;
  *addr = vek_addr_to_ipv4h(&found);
  return 0;
}

// Tries an address with a port, then a bare literal, then a host name to look up. The results stay
// in locals until the end, so the outputs get either a full answer or cleared values. A transient
// lookup failure is reported as -1 like the others.
int vek_addr_port_lookup(const char *s, vek_addr_t *addr_out,
                         uint16_t *port_out) {
  vek_assert(s);
  vek_assert(addr_out);
  s = eat_whitespace(s);
  vek_addr_t addr;
  uint16_t port = 0;
  char *host = nullptr;
  int result = -1;
  if (vek_addr_port_parse(LOG_WARN, s, &addr, &port, 0) == 0) {
    result = 0;
  } else if (int family = vek_addr_parse(&addr, s); family >= 0) {
    // A literal that is no literal with a port: only IPv6 can get here.
    vek_assertf_nonfatal(
        family == AF_INET6,
        "Wrong family: %d (should be IPv6: %d) which failed IP:port "
        "parsing, but passed IP parsing. input string: '%s'; parsed "
        "address: '%s'.",
        family, AF_INET6, s, fmt_addr(&addr));
  } else if (vek_addr_port_split(LOG_WARN, s, &host, &port) == 0 &&
             vek_addr_lookup(host, AF_UNSPEC, &addr) == 0) {
    result = 0;
  }
  // The split can hand over a host string even when the lookup after it fails, so it is freed here
  // on the common path.
  vek_free(host);
  if (result == 0) {
    vek_addr_copy(addr_out, &addr);
  } else {
    vek_addr_make_unspec(addr_out);
    // The port may already be set although the lookup failed: "name:80" with an unknown name has
    // stored 80 by now.
    port = 0;
  }
  if (port_out)
    *port_out = port;
  return result;
}

void sandbox_disable_getaddrinfo_cache(void) {}

void vek_make_getaddrinfo_cache_active(void) {}
