/*
 * Picks the first single IPv6 address and port among the tokens of one keyword, leaving the
 * outputs untouched when none qualifies.
 */
#include "feature/dirparse/routerparse.h"
#include "feature/dirparse/tokenizer.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_foreach.h"

int find_single_ipv6_orport(const smartlist_t *tokens,
                            directory_keyword keyword, vek_addr_t *addr_out,
                            uint16_t *port_out) {
  for (const directory_token_t *tok :
       smartlist_items<directory_token_t>(tokens)) {
    if (tok->tp != keyword)
      continue;
    vek_addr_t addr;
    maskbits_t bits = 0;
    uint16_t port_min = 0, port_max = 0;
    // A network such as a /64 or a port range such as 80-90 is passed over, and the search
    // continues.
    if (vek_addr_parse_mask_ports(tok->args[0], 0, &addr, &bits, &port_min,
                                  &port_max) == AF_INET6 &&
        bits == 128 && port_min == port_max) {
      vek_addr_copy(addr_out, &addr);
      *port_out = port_min;
      return 1;
    }
  }
  return 0;
}
