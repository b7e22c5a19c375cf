// Relations between nodes (network proximity, declared families, family
// identifiers, configured family sets) and the exit tests over the list.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/policy/exit_policy.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/nickname.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodefamily.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/nodelist_internal.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/net/inaddr.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/compat_string.h"

namespace {

// Decides whether nodes are related and answers exit questions by scanning the node list. Four
// relations count: nearby addresses, family lists that name each other, a shared family
// identifier, and membership in one configured set. nodes_in_same_family tests a pair and stops at
// the first relation that holds, while nodelist_add_node_and_family gathers relatives under the
// same switches. An option gates the address test, and two flags on the shared node list gate the
// family tests; both flags count as on until that list exists.
bool use_family_lists(void) {
  const nodelist_t *nl = nodelist_get();
  return !nl || nl->use_family_lists;
}

bool use_family_ids(void) {
  const nodelist_t *nl = nodelist_get();
  return !nl || nl->use_family_ids;
}

bool has_declared_list(const node_t *node) {
  return node->ri && node->ri->declared_family;
}

// Whether NODE's declared family names OTHER.
bool node_family_list_contains(const node_t *node, const node_t *other) {
  // A descriptor's list, even an empty one, takes precedence: the microdescriptor is consulted
  // only when the descriptor has no list, and the two are never merged.
  if (has_declared_list(node)) {
    const char *nickname = node_get_nickname(other);
    for (const char *element :
         smartlist_items<const char>(node->ri->declared_family)) {
      // An element starting with '$' is an identity, so it is left to the digest test below. The
      // nickname test ignores case and is skipped when OTHER has no nickname.
      if (element[0] != '$' && nickname && !strcasecmp(element, nickname))
        return true;
      if (hex_digest_nickname_matches(element, other->identity, nickname))
        return true;
    }
    return false;
  }
  return node->md && nodefamily_contains_node(node->md->family, other);
}

// The result still belongs to the descriptor or microdescriptor, so callers must not free it.
const smartlist_t *node_family_ids(const node_t *node) {
  if (node->ri && node->ri->family_ids)
    return node->ri->family_ids;
  return node->md ? node->md->family_ids : nullptr;
}

// One common identifier is enough. A node without identifiers shares none, not even with itself.
bool share_family_id(const node_t *a, const node_t *b) {
  const smartlist_t *ids_a = node_family_ids(a), *ids_b = node_family_ids(b);
  if (!ids_a || !ids_b)
    return false;
  for (const char *id : smartlist_items<const char>(ids_a)) {
    if (smartlist_contains_string(ids_b, id))
      return true;
  }
  return false;
}

// Either address family suffices: primary ORPorts are compared first, then the IPv6 ones. A null
// address matches nothing, so two nodes that both lack IPv6 are not related by that.
bool in_same_network(const node_t *a, const node_t *b) {
  vek_addr_port_t ap_a, ap_b;
  node_get_prim_orport(a, &ap_a);
  node_get_prim_orport(b, &ap_b);
  if (router_addrs_in_same_network(&ap_a.addr, &ap_b.addr))
    return true;
  node_get_pref_ipv6_orport(a, &ap_a);
  node_get_pref_ipv6_orport(b, &ap_b);
  return router_addrs_in_same_network(&ap_a.addr, &ap_b.addr);
}

// Picks its source in the same order as add_declared_relatives, which relies on a true result here
// before it reads the microdescriptor.
bool declares_family(const node_t *node) {
  if (node->ri && node->ri->declared_family)
    return smartlist_len(node->ri->declared_family) > 0;
  return node->md && node->md->family;
}

void add_subnet_relatives(smartlist_t *list, const node_t *node) {
  for (node_t *other : smartlist_items<node_t>(nodelist_get_list())) {
    if (in_same_network(node, other))
      smartlist_add(list, other);
  }
}

void add_declared_relatives(smartlist_t *list, const node_t *node) {
  smartlist_t *candidates = smartlist_new();
  if (node->ri && node->ri->declared_family) {
    for (const char *element :
         smartlist_items<const char>(node->ri->declared_family)) {
      if (const node_t *n = node_get_by_nickname(element, NNF_NO_WARN_UNNAMED))
        smartlist_add(candidates, const_cast<node_t *>(n));
    }
  } else {
    // Reached only after declares_family returned true, so with no descriptor list the
    // microdescriptor and its family are both present.
    nodefamily_add_nodes_to_smartlist(node->md->family, candidates);
  }
  for (node_t *candidate : smartlist_items<node_t>(candidates)) {
    // Naming must be mutual: a candidate that NODE lists is kept only if it lists NODE too, so a
    // relay cannot claim relatives on its own.
    if (node_family_list_contains(candidate, node))
      smartlist_add(list, candidate);
  }
  smartlist_free(candidates);
}

bool exit_policy_accepts(const node_t *node, const vek_addr_t *addr,
                         uint16_t port) {
  return compare_vek_addr_to_node_policy(addr, port, node) ==
         POLICY_ACCEPTED;
}

}  // namespace

bool router_addrs_in_same_network(const vek_addr_t *a1, const vek_addr_t *a2) {
  if (!a1 || !a2 || vek_addr_is_null(a1) || vek_addr_is_null(a2))
    return false;
  switch (vek_addr_family(a1)) {
    case AF_INET:
      return !vek_addr_compare_masked(a1, a2, 16, CMP_SEMANTIC);
    case AF_INET6:
      return !vek_addr_compare_masked(a1, a2, 32, CMP_SEMANTIC);
    default:
      return false;
  }
}

bool nodes_in_same_family(const node_t *node1, const node_t *node2) {
  const or_options_t *options = get_options();
  if (options->EnforceDistinctSubnets && in_same_network(node1, node2))
    return true;
  if (use_family_lists() && node_family_list_contains(node1, node2) &&
      node_family_list_contains(node2, node1))
    return true;
  if (use_family_ids() && share_family_id(node1, node2))
    return true;
  if (options->NodeFamily_) {
    for (const routerset_t *set :
         smartlist_items<const routerset_t>(options->NodeFamily_)) {
      if (routerset_contains_node(set, node1) &&
          routerset_contains_node(set, node2))
        return true;
    }
  }
  return false;
}

// Appends without removing duplicates: a relative found through two relations appears twice, and
// NODE itself can return through the subnet, identifier or set steps. Callers must not take the
// length as a count of distinct nodes.
void nodelist_add_node_and_family(smartlist_t *list, const node_t *node) {
  vek_assert(node);
  const or_options_t *options = get_options();
  // Looked up by identity so that the list's own object is added, even if NODE is a separate copy;
  // an unlisted NODE adds nothing here.
  if (const node_t *listed = node_get_by_id(node->identity))
    smartlist_add(list, const_cast<node_t *>(listed));
  if (options->EnforceDistinctSubnets)
    add_subnet_relatives(list, node);
  if (use_family_lists() && declares_family(node))
    add_declared_relatives(list, node);
  if (use_family_ids() && node_family_ids(node)) {
    for (node_t *other : smartlist_items<node_t>(nodelist_get_list())) {
      if (share_family_id(node, other))
        smartlist_add(list, other);
    }
  }
  if (options->NodeFamily_) {
    for (const routerset_t *set :
         smartlist_items<const routerset_t>(options->NodeFamily_)) {
      if (routerset_contains_node(set, node))
        routerset_get_all_nodes(list, set, nullptr, 0);
    }
  }
}

const node_t *router_find_exact_exit_enclave(const char *address,
                                             uint16_t port) {
  struct in_addr in;
  // Only a numeric IPv4 address passes; a hostname ends the search with NULL.
  if (!vek_inet_aton(address, &in))
    return nullptr;
  vek_addr_t target;
  vek_addr_from_ipv4n(&target, in.s_addr);
  const routerset_t *excluded = get_options()->ExcludeExitNodes_;
  for (const node_t *node : smartlist_items<const node_t>(nodelist_get_list())) {
    const vek_addr_t *addr = nullptr;
    // The descriptor's address wins over the consensus entry's, which is used only when the first
    // is missing or not valid.
    if (node->ri && vek_addr_is_valid(&node->ri->ipv4_addr, 0))
      addr = &node->ri->ipv4_addr;
    else if (node->rs && vek_addr_is_valid(&node->rs->ipv4_addr, 0))
      addr = &node->rs->ipv4_addr;
    if (!addr || vek_addr_compare(addr, &target, CMP_EXACT))
      continue;
    if (node->is_running && exit_policy_accepts(node, &target, port) &&
        !routerset_contains_node(excluded, node))
      return node;
  }
  return nullptr;
}

bool router_exit_policy_all_nodes_reject(const vek_addr_t *addr,
                                         uint16_t port, int need_uptime) {
  for (const node_t *node : smartlist_items<const node_t>(nodelist_get_list())) {
    if (!node->is_running || (need_uptime && !node->is_stable))
      continue;
    const addr_policy_result_t r =
        compare_vek_addr_to_node_policy(addr, port, node);
    // An undecided or probably accepting policy counts as a possible exit and ends the scan with
    // false. Skipped nodes have no say, so an empty list, or one with no eligible node, gives
    // true.
    if (r != POLICY_REJECTED && r != POLICY_PROBABLY_REJECTED)
      return false;
  }
  return true;
}

// A zero need_ argument switches its test off, so with all three zero no node is unreliable.
bool node_is_unreliable(const node_t *node, int need_uptime,
                        int need_capacity, int need_guard) {
  return (need_uptime && !node->is_stable) ||
         (need_capacity && !node->is_fast) ||
         (need_guard && !node->is_possible_guard);
}
