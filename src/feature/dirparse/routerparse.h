// The router-descriptor parser's process state: the store of descriptors
// that failed to parse, kept for debugging. Main thread only.
//
// The descriptor parser is not built yet: nothing is stored.
#pragma once

#include <cstdint>

// Prepares the store of unparseable descriptors, unless a sandbox is
// active or asked for (start-up). Now: nothing to prepare.
void routerparse_init(void);
// Frees it (exit). Now: nothing.
void routerparse_free_all(void);

struct smartlist_t;
struct vek_addr_t;
// From TOKENS ("a" or "or-address" items), the first whose first argument
// is an IPv6 address with a 128-bit mask and a single port: its address
// and port into ADDR_OUT and PORT_OUT, and 1. Otherwise 0.
int find_single_ipv6_orport(const smartlist_t *tokens, vek_addr_t *addr_out,
                            uint16_t *port_out);
