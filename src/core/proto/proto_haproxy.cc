// The PROXY header names no real source: the proxy only needs to know
// where to connect.
#include "core/proto/proto_haproxy.h"

#include <sys/socket.h>

#include "lib/err/util_bug.h"
#include "lib/net/address.h"
#include "lib/string/printf.h"

char *haproxy_format_proxy_header_line(const vek_addr_port_t *addr_port) {
  vek_assert(addr_port);
  const char *protocol = nullptr;
  const char *source = nullptr;
  // The family picks both words together, so the placeholder source is of the same family as the
  // destination.
  switch (vek_addr_family(&addr_port->addr)) {
    case AF_INET:
      protocol = "TCP4";
      source = "0.0.0.0";
      break;
    case AF_INET6:
      protocol = "TCP6";
      source = "::";
      break;
    default:
      return nullptr;
  }
  char dest[VEK_ADDR_BUF_LEN];
  if (!vek_addr_to_str(dest, &addr_port->addr, sizeof(dest), 0))
    return nullptr;
  char *line = nullptr;
  // The fixed 0 is the source port, as unreal as the source address. CR LF ends the header, so the
  // connection's own data can follow it directly.
  vek_asprintf(&line, "PROXY %s %s %s 0 %d\r\n", protocol, source, dest,
               int(addr_port->port));
  return line;
}
