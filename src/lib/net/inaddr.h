// Strict parsers and printers of IPv4 and IPv6 literals. The system's own
// parsers accept forms (octal, short dotted quads, "0x") that the daemon
// must not, so these are used everywhere instead. Reentrant; any thread.
#pragma once

#include <cstddef>
#include <netinet/in.h>

// Parses exactly four dotted decimal numbers (no leading zeros, each at
// most 255) into ADDR (network order). Returns 1, or 0 for bad text.
int vek_inet_aton(const char *str, struct in_addr *addr);
// Writes ADDR as "%d.%d.%d.%d" into BUF. Returns the length, or -1 when it
// does not fit.
int vek_inet_ntoa(const struct in_addr *in, char *buf, size_t buf_len);
// Parses an AF_INET or AF_INET6 literal into DST (an in_addr or in6_addr).
// Returns 1 parsed, 0 bad text, -1 other family.
int vek_inet_pton(int af, const char *src, void *dst);
// Writes the AF_INET or AF_INET6 address at SRC into DST (LEN bytes).
// Returns DST, or NULL for other families or when the text does not fit.
const char *vek_inet_ntop(int af, const void *src, char *dst, size_t len);

// True when STRING is an IPv4 / IPv6 literal of vek_inet_pton.
int string_is_valid_ipv4_address(const char *string);
int string_is_valid_ipv6_address(const char *string);
