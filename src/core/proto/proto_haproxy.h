// The version-1 text header of the HAProxy PROXY protocol, sent first on a
// connection made through a HAProxy-type proxy. Any thread.
#pragma once

struct vek_addr_port_t;

// "PROXY TCP4 0.0.0.0 <addr> 0 <port>\r\n" for an IPv4 destination
// ADDR_PORT, "PROXY TCP6 :: <addr> 0 <port>\r\n" for IPv6; new text owned
// by the caller, or null for any other address family.
char *haproxy_format_proxy_header_line(const vek_addr_port_t *addr_port);
