// Reachable-address checks and choices over consensus entries and nodes.
#include "app/config/config.h"
#include "core/or/policy/reachable_addr.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/err/util_bug.h"

namespace {

// The preference from the options alone, for entries that have no node to ask. Any type other than
// OR is treated as a directory connection.
int general_pref_ipv6(firewall_connection_t fw_connection) {
  const or_options_t *options = get_options();
  return fw_connection == FIREWALL_CONN_OR
             ? reachable_addr_prefer_ipv6_orport(options)
             : reachable_addr_prefer_ipv6_dirport(options);
}

// The preference kept for this node, which can differ from the general one of general_pref_ipv6.
int node_pref_ipv6(const node_t *node, firewall_connection_t fw_connection) {
  return fw_connection == FIREWALL_CONN_OR ? node_ipv6_or_preferred(node)
                                           : node_ipv6_dir_preferred(node);
}

}  // namespace

bool reachable_addr_allows_rs(const routerstatus_t *rs,
                              firewall_connection_t fw_connection,
                              int pref_only) {
  if (!rs)
    return false;
  return reachable_addr_allows_base(
      &rs->ipv4_addr, rs->ipv4_orport, rs->ipv4_dirport, &rs->ipv6_addr,
      rs->ipv6_orport, rs->ipv4_dirport, fw_connection, pref_only,
      general_pref_ipv6(fw_connection));
}

// The sources are alternatives: one that passes is enough, and a refusal by the descriptor does
// not end the search. The node may thus be allowed through an address that only its consensus
// entry or microdescriptor has.
bool reachable_addr_allows_node(const node_t *node,
                                firewall_connection_t fw_connection,
                                int pref_only) {
  if (!node)
    return false;
  // A node known only by its microdescriptor is a caller error, although that microdescriptor is
  // consulted at the end.
  vek_assert(node->ri || node->rs);
  // Worked out once, so that all sources are judged by the same preference.
  const int pref_ipv6 = node_pref_ipv6(node, fw_connection);
  if (const routerinfo_t *ri = node->ri;
      ri && reachable_addr_allows_base(
                &ri->ipv4_addr, ri->ipv4_orport, ri->ipv4_dirport,
                &ri->ipv6_addr, ri->ipv6_orport, ri->ipv4_dirport,
                fw_connection, pref_only, pref_ipv6))
    return true;
  if (const routerstatus_t *rs = node->rs;
      rs && reachable_addr_allows_base(
                &rs->ipv4_addr, rs->ipv4_orport, rs->ipv4_dirport,
                &rs->ipv6_addr, rs->ipv6_orport, rs->ipv4_dirport,
                fw_connection, pref_only, pref_ipv6))
    return true;
  // Only an IPv6 ORPort is read from the microdescriptor, so for a directory connection the answer
  // is already false here.
  return fw_connection == FIREWALL_CONN_OR && node->md &&
         reachable_addr_allows_addr(&node->md->ipv6_addr,
                                    node->md->ipv6_orport, fw_connection,
                                    pref_only, pref_ipv6);
}

void reachable_addr_choose_from_node(const node_t *node,
                                     firewall_connection_t fw_connection,
                                     int pref_only, vek_addr_port_t *ap) {
  vek_assert(node);
  vek_assert(ap);
  // The getters below fill all four pairs, whichever connection type was asked for.
  vek_addr_port_t v4_or, v4_dir, v6_or, v6_dir;
  node_get_prim_orport(node, &v4_or);
  node_get_prim_dirport(node, &v4_dir);
  node_get_pref_ipv6_orport(node, &v6_or);
  node_get_pref_ipv6_dirport(node, &v6_dir);
  // The address must come from the same pair as the port that reachable_addr_choose_base will use.
  // For an OR connection it reads v4_or.port and v6_or.port, so the addresses are taken from v4_or
  // and v6_or as well.
  const vek_addr_t *v4 =
      fw_connection == FIREWALL_CONN_OR ? &v4_or.addr : &v4_dir.addr;
  const vek_addr_t *v6 =
      fw_connection == FIREWALL_CONN_OR ? &v6_or.addr : &v6_dir.addr;
  reachable_addr_choose_base(v4, v4_or.port, v4_dir.port, v6, v6_or.port,
                             v6_dir.port, fw_connection, pref_only,
                             node_pref_ipv6(node, fw_connection), ap);
}

void reachable_addr_choose_from_rs(const routerstatus_t *rs,
                                   firewall_connection_t fw_connection,
                                   int pref_only, vek_addr_port_t *ap) {
  vek_assert(ap);
  // The node is used only if it has a descriptor or an entry. Its own preference then applies, and
  // the choice is final: if the node offers nothing usable, AP stays cleared and RS is not tried.
  if (const node_t *node = node_get_by_id(rs->identity_digest);
      node && (node->ri || node->rs)) {
    reachable_addr_choose_from_node(node, fw_connection, pref_only, ap);
    return;
  }
  // Without a usable node the entry's own addresses are offered, under the general preference.
  reachable_addr_choose_base(&rs->ipv4_addr, rs->ipv4_orport,
                             rs->ipv4_dirport, &rs->ipv6_addr,
                             rs->ipv6_orport, rs->ipv4_dirport, fw_connection,
                             pref_only, general_pref_ipv6(fw_connection), ap);
}
