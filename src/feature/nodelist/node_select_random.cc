// Choosing a random usable node outside the exclusions.
#include <cstring>
#include <vector>

#include "app/config/config.h"
#include "feature/nodelist/node_select_internal.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Whether NODE sits in NODELIST where its position says (a bug if not).
bool position_holds(const node_t *node, const smartlist_t *nodelist) {
  const int idx = node->nodelist_idx;
  const int nodelist_len = smartlist_len(nodelist);
  return !BUG(idx < 0) && !BUG(idx >= nodelist_len) &&
         !BUG(node != smartlist_get(nodelist, idx));
}

// Marks the node-list positions of EXCLUDED; false at the first position
// that does not hold its node.
bool mark_positions(const smartlist_t *excluded, const smartlist_t *nodelist,
                    std::vector<bool> *marks) {
  for (const node_t *node : smartlist_items<const node_t>(excluded)) {
    if (!position_holds(node, nodelist))
      return false;
    (*marks)[size_t(node->nodelist_idx)] = true;
  }
  return true;
}

// Whether every node of LIST sits where its position says.
bool positions_consistent(const smartlist_t *list, const smartlist_t *nodelist) {
  for (const node_t *node : smartlist_items<const node_t>(list)) {
    if (!position_holds(node, nodelist))
      return false;
  }
  return true;
}

void subtract_pairwise(smartlist_t *list, const smartlist_t *excluded) {
  for (int i = 0; i < smartlist_len(list);) {
    if (smartlist_contains(excluded, smartlist_get(list, i)))
      smartlist_del(list, i);
    else
      ++i;
  }
}

// A stand-in node for this relay's descriptor when the node list has none.
const node_t *my_node_or_standin(const routerinfo_t *me, node_t *standin) {
  if (const node_t *listed = node_get_by_id(me->cache_info.identity_digest))
    return listed;
  *standin = node_t{};
  standin->nodelist_idx = -1;
  memcpy(standin->identity, me->cache_info.identity_digest, DIGEST_LEN);
  standin->ri = const_cast<routerinfo_t *>(me);
  return standin;
}

// This relay as a node to keep off every path it builds; null for a
// client. Until its first descriptor is built a relay is known by its
// identity key alone, yet it already builds circuits (and picks its
// layer-two guards) from the consensus that lists it: without this it
// could take itself as a hop.
const node_t *my_node_to_exclude(node_t *standin) {
  if (const routerinfo_t *me = router_get_my_routerinfo())
    return my_node_or_standin(me, standin);
  if (!server_mode(get_options()))
    return nullptr;
  return node_get_by_id(router_get_my_id_digest());
}

const node_t *choose_random_node_helper(const smartlist_t *excluded,
                                        const routerset_t *exclude_set,
                                        int flags,
                                        bandwidth_weight_rule_t rule) {
  smartlist_t *candidates = smartlist_new();
  router_add_running_nodes_to_smartlist(candidates, flags);
  log_debug(LD_CIRC, "We found %d running nodes.", smartlist_len(candidates));
  nodelist_subtract(candidates, excluded);
  routerset_subtract_nodes(candidates, exclude_set);
  log_debug(LD_CIRC, "We removed excludedset, leaving %d nodes.",
            smartlist_len(candidates));
  const node_t *choice = node_sl_choose_by_bandwidth(candidates, rule);
  smartlist_free(candidates);
  return choice;
}

}  // namespace

void nodelist_subtract(smartlist_t *list, const smartlist_t *excluded) {
  const smartlist_t *nodelist = nodelist_get_list();
  std::vector<bool> marks(size_t(smartlist_len(nodelist)), false);
  if (!mark_positions(excluded, nodelist, &marks) ||
      !positions_consistent(list, nodelist)) {
    log_warn(LD_BUG, "Internal error prevented us from using the fast method "
                     "for subtracting nodelists. Falling back to the "
                     "quadratic way.");
    subtract_pairwise(list, excluded);
    return;
  }
  for (int i = 0; i < smartlist_len(list);) {
    const node_t *node = static_cast<const node_t *>(smartlist_get(list, i));
    if (marks[size_t(node->nodelist_idx)])
      smartlist_del(list, i);
    else
      ++i;
  }
}

bool router_can_choose_some_node(int flags) {
  smartlist_t *candidates = smartlist_new();
  router_add_running_nodes_to_smartlist(candidates, flags);
  smartlist_t *mine = smartlist_new();
  node_t standin;
  if (const routerinfo_t *me = router_get_my_routerinfo())
    nodelist_add_node_and_family(mine, my_node_or_standin(me, &standin));
  nodelist_subtract(candidates, mine);
  const bool some = smartlist_len(candidates) > 0;
  smartlist_free(mine);
  smartlist_free(candidates);
  return some;
}

const node_t *router_choose_random_node(const smartlist_t *excluded,
                                        const routerset_t *exclude_set,
                                        int flags) {
  constexpr int kRelaxable =
      CRN_NEED_UPTIME | CRN_NEED_CAPACITY | CRN_NEED_GUARD | CRN_PREF_ADDR;
  smartlist_t *all_excluded = smartlist_new();
  node_t standin;
  if (const node_t *me = my_node_to_exclude(&standin))
    nodelist_add_node_and_family(all_excluded, me);
  if (excluded)
    smartlist_add_all(all_excluded, excluded);

  const bandwidth_weight_rule_t rule =
      (flags & CRN_NEED_GUARD) ? WEIGHT_FOR_GUARD : WEIGHT_FOR_MID;
  const node_t *choice =
      choose_random_node_helper(all_excluded, exclude_set, flags, rule);
  if (!choice && (flags & kRelaxable)) {
    log_info(LD_CIRC, "We couldn't find any live%s%s%s%s routers; falling "
                      "back to list of all routers.",
             (flags & CRN_NEED_CAPACITY) ? ", fast" : "",
             (flags & CRN_NEED_UPTIME) ? ", stable" : "",
             (flags & CRN_NEED_GUARD) ? ", guard" : "",
             (flags & CRN_PREF_ADDR) ? ", preferred address" : "");
    choice = choose_random_node_helper(all_excluded, exclude_set,
                                       flags & ~kRelaxable, rule);
  }
  smartlist_free(all_excluded);
  if (!choice)
    log_warn(LD_CIRC, "No available nodes when trying to choose node. "
                      "Failing.");
  return choice;
}
