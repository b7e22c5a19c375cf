// Host-name resolution through the system resolver into vek_addr_t values.
// Lookups block the calling thread; address literals are answered without
// any lookup. Reentrant; any thread.
#pragma once

#include <cstdint>
#include <sys/socket.h>

struct vek_addr_t;

// Resolves NAME for FAMILY (AF_UNSPEC, AF_INET or AF_INET6). Returns 0 with
// the address, 1 for a transient failure, -1 for a failure (ADDR cleared
// on both failures).
int vek_addr_lookup(const char *name, uint16_t family, vek_addr_t *addr);
// The same for IPv4 only, into *ADDR in host order.
int vek_lookup_hostname(const char *name, uint32_t *addr);
// Resolves "host[:port]" (leading blanks skipped) into ADDR_OUT and, when
// asked, *PORT_OUT (0 when none). Returns 0, or -1 with both cleared.
int vek_addr_port_lookup(const char *s, vek_addr_t *addr_out,
                         uint16_t *port_out);

// There is no resolver cache on this platform: these do nothing.
void sandbox_disable_getaddrinfo_cache(void);
void vek_make_getaddrinfo_cache_active(void);
