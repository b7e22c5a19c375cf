// Router sets against relays: membership of descriptors, consensus
// entries, nodes, extend information and bridges; listing and removing
// nodes.
#include <sys/socket.h>

#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/policy/policies.h"
#include "feature/client/bridges.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/routerset_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/container/map.h"
#include "lib/err/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Decides whether a relay, however it is described, belongs to a router set, and uses the answer
// to build and trim lists of nodes. The functions for each kind of description unpack it into
// addresses, ports, nickname, identity digest and country for routerset_contains, which treats a
// null set as empty. Listing and subtracting nodes go through routerset_contains_node. A member
// gives 4 for a name or digest, 3 for an address and 2 for a country, so the result serves as a
// truth value and also tells what matched.
constexpr int kByName = 4, kByAddress = 3, kByCountry = 2;

// Address entries are kept as reject policies, so "rejected" here means "in the set". A missing or
// null address is ruled out before the policies are asked.
bool addr_in_set(const routerset_t *set, const vek_addr_t *addr,
                 uint16_t port) {
  return addr && !vek_addr_is_null(addr) &&
         compare_vek_addr_to_addr_policy(addr, port, set->policies) ==
             POLICY_REJECTED;
}

// Country N is bit N % 8 of byte N / 8: country 19 is tested with mask 8 in byte 2.
bool country_in_set(const routerset_t *set, country_t country,
                    const vek_addr_t *ipv4) {
  if (!set->countries)
    return false;
  // A negative country means the caller does not know it, so it is looked up from the IPv4
  // address. Without one it stays negative and matches nothing.
  if (country < 0 && ipv4)
    country = geoip_get_country_by_addr(ipv4);
  // The range test must come before the bitmap access, as an index outside 0 to n_countries - 1
  // has no bit there.
  return country >= 0 && country < set->n_countries &&
         (set->countries[country / 8] & (1u << (country % 8)));
}

// The core test: the first kind of entry that names the relay decides.
int routerset_contains(const routerset_t *set, const vek_addr_t *ipv4,
                       uint16_t ipv4_port, const vek_addr_t *ipv6,
                       uint16_t ipv6_port, const char *nickname,
                       const char *id_digest, country_t country) {
  if (!set || !set->list)
    return 0;
  // The keys of names are lower-cased, hence the lookup that ignores case. Callers without a
  // nickname pass null and can still match by digest.
  if ((nickname && strmap_get_lc(set->names, nickname)) ||
      (id_digest && digestmap_get(set->digests, id_digest)))
    return kByName;
  if (addr_in_set(set, ipv4, ipv4_port) || addr_in_set(set, ipv6, ipv6_port))
    return kByAddress;
  return country_in_set(set, country, ipv4) ? kByCountry : 0;
}

// A null exclude set rejects no node.
bool passes(const node_t *node, const routerset_t *exclude, int running_only) {
  return (!running_only || node->is_running) &&
         !routerset_contains_node(exclude, node);
}

}  // namespace

int routerset_contains_router(const routerset_t *set, const routerinfo_t *ri,
                              country_t country) {
  return routerset_contains(set, &ri->ipv4_addr, ri->ipv4_orport,
                            &ri->ipv6_addr, ri->ipv6_orport, ri->nickname,
                            ri->cache_info.identity_digest, country);
}

int routerset_contains_routerstatus(const routerset_t *set,
                                    const routerstatus_t *rs,
                                    country_t country) {
  return routerset_contains(set, &rs->ipv4_addr, rs->ipv4_orport, nullptr, 0,
                            rs->nickname, rs->identity_digest, country);
}

// The consensus entry is preferred over the descriptor when a node has both. A node with neither
// is in no set.
int routerset_contains_node(const routerset_t *set, const node_t *node) {
  if (node->rs)
    return routerset_contains_routerstatus(set, node->rs, node->country);
  if (node->ri)
    return routerset_contains_router(set, node->ri, node->country);
  return 0;
}

// Either address may be absent and is then passed as null with port 0. Country -1 makes
// country_in_set look it up from the IPv4 address.
int routerset_contains_extendinfo(const routerset_t *set,
                                  const extend_info_t *ei) {
  const vek_addr_port_t *v4 = extend_info_get_orport(ei, AF_INET);
  const vek_addr_port_t *v6 = extend_info_get_orport(ei, AF_INET6);
  return routerset_contains(set, v4 ? &v4->addr : nullptr, v4 ? v4->port : 0,
                            v6 ? &v6->addr : nullptr, v6 ? v6->port : 0,
                            ei->nickname, ei->identity_digest, -1);
}

// A bridge has one address here, which fills either the IPv4 or the IPv6 pair. No nickname is
// passed, and an IPv6 bridge cannot match by country, since that lookup needs an IPv4 address.
int routerset_contains_bridge(const routerset_t *set,
                              const bridge_info_t *bridge) {
  const vek_addr_port_t *addrport = bridge_get_addr_port(bridge);
  vek_assert(addrport);
  const bool v4 = vek_addr_family(&addrport->addr) == AF_INET;
  return routerset_contains(set, v4 ? &addrport->addr : nullptr,
                            v4 ? addrport->port : 0,
                            v4 ? nullptr : &addrport->addr,
                            v4 ? 0 : addrport->port, nullptr,
                            bridge_get_rsa_id_digest(bridge), -1);
}

// Nodes are appended to OUT, which is not emptied first. A null include set adds nothing.
void routerset_get_all_nodes(smartlist_t *out, const routerset_t *include_set,
                             const routerset_t *exclude_set,
                             int running_only) {
  vek_assert(out);
  if (!include_set || !include_set->list)
    return;
  // When the set is a plain list of relays, each entry is looked up directly instead of testing
  // every known node. Entries that find no node are skipped, and two entries that find the same
  // node add it twice.
  if (routerset_is_list(include_set)) {
    for (const char *name : smartlist_items<const char>(include_set->list)) {
      const node_t *node = node_get_by_nickname(name, NNF_NO_WARN_UNNAMED);
      if (node && passes(node, exclude_set, running_only))
        smartlist_add(out, const_cast<node_t *>(node));
    }
    return;
  }
  for (node_t *node : smartlist_items<node_t>(nodelist_get_list())) {
    if ((node->rs || node->ri) && passes(node, exclude_set, running_only) &&
        routerset_contains_node(include_set, node))
      smartlist_add(out, node);
  }
}

void routerset_subtract_nodes(smartlist_t *lst, const routerset_t *set) {
  vek_assert(lst);
  if (!set)
    return;
  // Any nonzero kind of match removes the node.
  smartlist_del_if<node_t>(lst, [set](const node_t *node) {
    return routerset_contains_node(set, node) != 0;
  });
}
