// Which nodes meet a set of requirement flags.
#include "feature/nodelist/node_select.h"

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/policy/reachable_addr.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

bool has_flag(int flags, router_crn_flags_t flag) {
  return (flags & flag) != 0;
}

// Steps that look at the node's documents rather than its status flags.
bool node_documents_allow(const node_t *node, int flags, bool direct_bridge) {
  // CRN_DIRECT_CONN changes which descriptor is demanded: a configured bridge reached directly
  // needs its full descriptor, not a microdescriptor.
  if (has_flag(flags, CRN_NEED_DESC) &&
      !node_has_preferred_descriptor(node, has_flag(flags, CRN_DIRECT_CONN)))
    return false;
  if (node->ri &&
      (direct_bridge || node->ri->purpose != ROUTER_PURPOSE_GENERAL))
    return false;
  return true;
}

}  // namespace

bool routerstatus_version_supports_extend2_cells(const routerstatus_t *rs,
                                                 bool allow_unknown) {
  // An entry whose protocols are not known is handled like a missing one; only a known summary
  // gives a definite answer.
  if (!rs || !rs->pv.protocols_known)
    return allow_unknown;
  return rs->pv.supports_extend2_cells;
}

// A client asking for the address preference keeps the check even without restrictions, because
// router_can_choose_node applies that preference inside the same reachability call.
bool router_or_conn_should_skip_reachable_address_check(
    const or_options_t *options, bool try_ip_pref) {
  return server_mode(options) || (!try_ip_pref && !firewall_is_fascist_or());
}

bool router_dir_conn_should_skip_reachable_address_check(
    const or_options_t *options, bool try_ip_pref) {
  return server_mode(options) || (!try_ip_pref && !firewall_is_fascist_dir());
}

// A chain of rejections: the node passes only if none applies. NODE must not be null.
bool router_can_choose_node(const node_t *node, int flags) {
  const or_options_t *options = get_options();
  const bool pref_addr = has_flag(flags, CRN_PREF_ADDR);
  const bool direct = has_flag(flags, CRN_DIRECT_CONN);
  const bool skip_reach =
      router_or_conn_should_skip_reachable_address_check(options, pref_addr);
  const bool direct_bridge = direct && options->UseBridges;

  if (!node->is_running || !node->is_valid)
    return false;
  if (!node_documents_allow(node, flags, direct_bridge))
    return false;
  if (node_is_unreliable(node, has_flag(flags, CRN_NEED_UPTIME),
                         has_flag(flags, CRN_NEED_CAPACITY),
                         has_flag(flags, CRN_NEED_GUARD)))
    return false;
  // Passing true for unknown support means only relays known to lack EXTEND2 are dropped here.
  if (node->rs && !routerstatus_version_supports_extend2_cells(node->rs, true))
    return false;
  // A missing key counts against a node only if some descriptor is held that could have carried
  // it. Without one the node passes, so callers that need the key should also ask for
  // CRN_NEED_DESC.
  if ((node->ri || node->md) && !node_has_curve25519_onion_key(node))
    return false;
  if (node_allows_single_hop_exits(node))
    return false;
  if (has_flag(flags, CRN_NEED_CONFLUX) && !node_supports_conflux(node))
    return false;
  // Reachability matters only for a first hop; later hops are contacted by other relays, not from
  // here.
  if (direct && !skip_reach &&
      !reachable_addr_allows_node(node, FIREWALL_CONN_OR, pref_addr))
    return false;
  if (has_flag(flags, CRN_INITIATE_IPV6_EXTEND) &&
      !node_supports_initiating_ipv6_extends(node))
    return false;
  if (has_flag(flags, CRN_NO_MIDDLE_ONLY) && node->is_middle_only)
    return false;
  return true;
}

// Existing entries of LIST are kept and not checked for duplicates. The added pointers are
// borrowed, so freeing the list must not free the nodes.
void router_add_running_nodes_to_smartlist(smartlist_t *list, int flags) {
  for (node_t *node : smartlist_items<node_t>(nodelist_get_list())) {
    if (router_can_choose_node(node, flags))
      smartlist_add(list, node);
  }
}
