// No node can be chosen yet.
#include "feature/nodelist/node_select.h"

#include "lib/log/log.h"

bool router_can_choose_node(const node_t *, int) { return false; }

void router_add_running_nodes_to_smartlist(smartlist_t *, int) {}

const node_t *node_sl_choose_by_bandwidth(const smartlist_t *,
                                          bandwidth_weight_rule_t) {
  return nullptr;
}

const node_t *router_choose_random_node(const smartlist_t *,
                                        const routerset_t *, int) {
  log_warn(LD_CIRC,
           "No available nodes when trying to choose node. Failing.");
  return nullptr;
}
