// The exit policy of a node, from whichever document knows it.
#include <sys/socket.h>

#include "core/or/policy/exit_policy.h"
#include "core/or/policy/policies.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/routerinfo_st.h"

namespace {

// A document without a short policy for the family gives a definite rejection, not a "probably".
addr_policy_result_t compare_short(const vek_addr_t *addr, uint16_t port,
                                   const short_policy_t *policy) {
  if (!policy)
    return POLICY_REJECTED;
  return compare_vek_addr_to_short_policy(addr, port, policy);
}

}  // namespace

// The reject-all mark outranks both documents, and a routerinfo outranks a microdescriptor. For
// IPv4 the routerinfo is matched entry by entry on its full policy; every other document lookup
// here uses a short, ports-only policy.
addr_policy_result_t compare_vek_addr_to_node_policy(const vek_addr_t *addr,
                                                     uint16_t port,
                                                     const node_t *node) {
  if (node->rejects_all)
    return POLICY_REJECTED;
  // A null address takes the IPv4 path below.
  if (addr && vek_addr_family(addr) == AF_INET6) {
    if (node->ri)
      return compare_short(addr, port, node->ri->ipv6_exit_policy);
    if (node->md)
      return compare_short(addr, port, node->md->ipv6_exit_policy);
    return POLICY_REJECTED;
  }
  if (node->ri)
    return compare_vek_addr_to_addr_policy(addr, port, node->ri->exit_policy);
  if (node->md)
    return compare_short(addr, port, node->md->exit_policy);
  // With neither document nothing is known, hence the weaker answer; for IPv6 the same case is a
  // plain rejection.
  return POLICY_PROBABLY_REJECTED;
}

void policies_set_node_exitpolicy_to_reject_all(node_t *node) {
  node->rejects_all = 1;
}
