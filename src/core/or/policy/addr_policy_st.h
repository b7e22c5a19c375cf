// One address-policy entry and the results of evaluating a policy. A
// policy is a smartlist_t of interned entries, each element holding one
// reference; a NULL list is the empty policy.
#pragma once

#include <cstdint>

#include "lib/net/address.h"

inline constexpr unsigned POLICY_TYPE_ACCEPT = 1;
inline constexpr unsigned POLICY_TYPE_REJECT = 2;

struct addr_policy_t {
  int refcnt;                  // holders of an interned entry; 0 otherwise
  unsigned policy_type : 2;    // POLICY_TYPE_ACCEPT or POLICY_TYPE_REJECT
  unsigned is_private : 1;     // every private network (addr unset)
  unsigned is_canonical : 1;   // the interned copy that policy_map owns
  maskbits_t maskbits;         // prefix length; 0 is any of the family
  vek_addr_t addr;             // IPv4, IPv6, or unspecified (both/private)
  uint16_t prt_min, prt_max;   // inclusive port range
};

enum addr_policy_result_t {
  POLICY_REJECTED = -1,
  POLICY_ACCEPTED = 0,
  // The unknown address or port decides; accepted / rejected is likelier.
  POLICY_PROBABLY_ACCEPTED = 1,
  POLICY_PROBABLY_REJECTED = 2,
};

// Whether the entry covers every port.
inline bool addr_policy_all_ports(const addr_policy_t *p) {
  return p->prt_min <= 1 && p->prt_max == 65535;
}
