// Choosing relays: which nodes of the node list meet a set of requirement
// flags, and a random pick among candidates in proportion to their
// bandwidth times the position weights the consensus publishes. Path
// building, guard sampling, onion-service intro points and directory picks
// call it. Returned nodes are borrowed from the node list. Main thread
// only.
#pragma once

#include <cstdint>

struct node_t;
struct or_options_t;
struct routerset_t;
struct routerstatus_t;
struct smartlist_t;

// Requirements a chosen node must meet (a bit set; OR them together).
enum router_crn_flags_t : int {
  CRN_NEED_UPTIME = 1 << 0,    // stable
  CRN_NEED_CAPACITY = 1 << 1,  // fast
  // Has the descriptor kind circuits are built from (for a direct
  // connection when CRN_DIRECT_CONN is set).
  CRN_NEED_DESC = 1 << 2,
  CRN_NEED_GUARD = 1 << 3,   // may be a guard
  CRN_DIRECT_CONN = 1 << 4,  // first hop: reachable from here
  CRN_PREF_ADDR = 1 << 5,    // apply the address-family preference
  CRN_NO_MIDDLE_ONLY = 1 << 6,
  CRN_INITIATE_IPV6_EXTEND = 1 << 7,  // can extend to IPv6
  CRN_NEED_CONFLUX = 1 << 8,          // supports multipath circuits
};

// How a choice is weighted by bandwidth.
enum bandwidth_weight_rule_t {
  NO_WEIGHTING = 0,
  WEIGHT_FOR_EXIT = 1,
  WEIGHT_FOR_MID = 2,
  WEIGHT_FOR_GUARD = 3,
  WEIGHT_FOR_DIR = 4,
};

// Whether NODE is running, valid and meets every requirement of FLAGS.
bool router_can_choose_node(const node_t *node, int flags);
// Appends to LIST, in node-list order, every node router_can_choose_node
// accepts with FLAGS.
void router_add_running_nodes_to_smartlist(smartlist_t *list, int flags);
// A node of LIST (of node_t) chosen at random in proportion to its
// bandwidth weighted under RULE; uniform when every weight is zero; null
// for an empty list. Every entry is visited whatever the outcome.
const node_t *node_sl_choose_by_bandwidth(const smartlist_t *list,
                                          bandwidth_weight_rule_t rule);
// The share (0 to 1) of LIST's weighted bandwidth under RULE held by
// nodes with the descriptor kind circuits use (for a direct connection
// when FOR_DIRECT_CONN); by count when there are no usable weights.
double frac_nodes_with_descriptors(const smartlist_t *list,
                                   bandwidth_weight_rule_t rule,
                                   bool for_direct_conn);
// A bandwidth-weighted random node passing FLAGS, in neither EXCLUDED (of
// node_t; may be null) nor EXCLUDE_SET (may be null), never this relay or
// its family. When none passes, tries once more without the stable, fast,
// guard and address-preference requirements (same weighting). Null, with
// a warning, when nothing qualifies.
const node_t *router_choose_random_node(const smartlist_t *excluded,
                                        const routerset_t *exclude_set,
                                        int flags);
// Whether some node passing FLAGS (none relaxed) is neither this relay
// nor of its family; says nothing either way.
bool router_can_choose_some_node(int flags);

// Whether RS (may be null) says its relay accepts EXTEND2 cells;
// ALLOW_UNKNOWN without RS or without a known protocol summary.
bool routerstatus_version_supports_extend2_cells(const routerstatus_t *rs,
                                                 bool allow_unknown);
// Whether choosing a first hop may ignore the reachable-address policy:
// on a relay, or when TRY_IP_PREF is false and the policy for OR (or
// directory) connections restricts nothing.
bool router_or_conn_should_skip_reachable_address_check(
    const or_options_t *options, bool try_ip_pref);
bool router_dir_conn_should_skip_reachable_address_check(
    const or_options_t *options, bool try_ip_pref);
