// Choosing relays: weighted random choice among the running nodes that
// pass the path-selection flags. Main thread only.
//
// Not built yet: there are no nodes, so nothing can be chosen.
#pragma once

#include <cstdint>

struct node_t;
struct routerset_t;
struct smartlist_t;
struct vek_addr_t;

// How a choice is weighted by bandwidth.
enum bandwidth_weight_rule_t {
  NO_WEIGHTING = 0,
  WEIGHT_FOR_EXIT = 1,
  WEIGHT_FOR_MID = 2,
  WEIGHT_FOR_GUARD = 3,
  WEIGHT_FOR_DIR = 4,
};

// Whether NODE passes the selection FLAGS (running, valid, has an onion
// key, and the flag bits). Now: no node exists; false.
bool router_can_choose_node(const node_t *node, int flags);
// Appends every node the FLAGS allow to LIST. Now: none.
void router_add_running_nodes_to_smartlist(smartlist_t *list, int flags);
// A node of LIST chosen with probability by its bandwidth under RULE, or
// null for an empty list. Now: null.
const node_t *node_sl_choose_by_bandwidth(const smartlist_t *list,
                                          bandwidth_weight_rule_t rule);
// A bandwidth-weighted random node passing FLAGS, in neither EXCLUDED nor
// EXCLUDE_SET, never ourselves. Now: null, with the warning the failure
// gives.
const node_t *router_choose_random_node(const smartlist_t *excluded,
                                        const routerset_t *exclude_set,
                                        int flags);
