// A relay's router descriptor as held in memory. Main thread only.
//
// Not built yet: descriptors are neither built nor parsed. What exists is
// what the link handshake reads of our own descriptor: its IPv4 and IPv6
// ORPort addresses (the IPv6 one null when there is none).
#pragma once

#include <cstdint>

#include "lib/net/address.h"

struct routerinfo_t {
  vek_addr_t ipv4_addr;
  uint16_t ipv4_orport;
  vek_addr_t ipv6_addr;  // null address when none
  uint16_t ipv6_orport;
};
