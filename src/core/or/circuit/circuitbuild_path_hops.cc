// Filling a planned path hop by hop: the entry, the middles, the exit.
#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitbuild_path_internal.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/client/entrynodes.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Hop HOP's node, when the node list knows it.
const node_t *hop_node(const crypt_path_t *hop) {
  // A hop whose relay is missing from the node list gives null, and exclude_node then skips it.
  return hop->extend_info ? node_get_by_id(hop->extend_info->identity_digest)
                          : nullptr;
}

// Adds NODE and, unless NODE_ONLY, its family to EXCLUDED.
void exclude_node(smartlist_t *excluded, const node_t *node, bool node_only) {
  // Null is accepted so that callers can pass the result of a lookup without testing it.
  if (!node)
    return;
  if (node_only)
    smartlist_add(excluded, const_cast<node_t *>(node));
  else
    nodelist_add_node_and_family(excluded, node);
}

// The nodes a middle hop must not be: the exit and the hops so far (for
// vanguard circuits without their families).
smartlist_t *middle_exclusions(origin_circuit_t *circ, uint8_t purpose,
                               cpath_build_state_t *state,
                               crypt_path_t *head) {
  // The caller frees the list; the nodes in it belong to the node list.
  smartlist_t *excluded = smartlist_new();
  // With vanguards only the nodes themselves are ruled out, so relatives of the exit or of earlier
  // hops remain eligible, and the middles of related conflux circuits are not considered.
  const bool vanguards = circuit_should_use_vanguards(purpose);
  if (!vanguards)
    conflux_add_middles_to_exclude_list(circ, excluded);
  // The exit has to be named separately: it was chosen before the first hop but joins the path
  // last, so the walk below does not meet it.
  exclude_node(excluded, build_state_get_exit_node(state), vanguards);
  if (!head)
    return excluded;
  const crypt_path_t *hop = head;
  // The path is a ring, so the walk ends on coming back to HEAD rather than at a null pointer.
  // Testing at the end lets a path of one hop be visited once.
  do {
    exclude_node(excluded, hop_node(hop), vanguards);
    hop = hop->next;
  } while (hop != head);
  return excluded;
}

// A middle node from the configured layer set PICK_FROM at position
// POSITION, passing FLAGS, outside ExcludeNodes and EXCLUDED.
const node_t *pick_restricted_middle_node(int flags,
                                          const routerset_t *pick_from,
                                          const smartlist_t *excluded,
                                          int position) {
  // The limiters are static so that they last from call to call, and separate so that one message
  // cannot use up the other's allowance.
  static ratelim_t many_limit = ratelim_init(86400);
  static ratelim_t none_limit = ratelim_init(300);
  constexpr int kMaxSanityCheckedNodes = 20;
  smartlist_t *all = smartlist_new();
  router_add_running_nodes_to_smartlist(all, flags);
  smartlist_t *candidates = smartlist_new();
  for (node_t *node : smartlist_items<node_t>(all)) {
    if (routerset_contains_node(pick_from, node))
      smartlist_add(candidates, node);
  }
  smartlist_free(all);
  // Both exclusions are applied before the candidates are counted, so n covers only relays that
  // can really be used and the warning below also fires when exclusions emptied the set.
  routerset_subtract_nodes(candidates, get_options()->ExcludeNodes);
  smartlist_subtract(candidates, excluded);
  const node_t *choice = nullptr;
  const int n = smartlist_len(candidates);
  // The size decides how the pick is made: 20 candidates still go to smartlist_choose, while 21
  // bring the notice and a choice by bandwidth.
  if (n > kMaxSanityCheckedNodes) {
    log_fn_ratelim(&many_limit, LOG_NOTICE, LD_CIRC,
                   "Your _HSLayer%dNodes setting has resulted in %d total "
                   "nodes. This is a lot of nodes. You may want to consider "
                   "using a Vek controller to select and update a smaller "
                   "set of nodes instead.",
                   position, n);
    choice = node_sl_choose_by_bandwidth(candidates, NO_WEIGHTING);
  } else if (n > 0) {
    choice = static_cast<const node_t *>(smartlist_choose(candidates));
  } else {
    log_fn_ratelim(&none_limit, LOG_WARN, LD_CIRC,
                   "Could not find a node that matches the configured "
                   "_HSLayer%dNodes set", position);
  }
  smartlist_free(candidates);
  return choice;
}

// A middle node from MiddleNodes outside ExcludeNodes and EXCLUDED.
const node_t *pick_configured_middle(const smartlist_t *excluded) {
  const or_options_t *options = get_options();
  smartlist_t *candidates = smartlist_new();
  // ExcludeNodes is applied while the set is gathered, EXCLUDED afterwards. If nothing is left the
  // hop fails; there is no falling back to relays outside MiddleNodes.
  routerset_get_all_nodes(candidates, options->MiddleNodes,
                          options->ExcludeNodes, 1);
  smartlist_subtract(candidates, excluded);
  const node_t *choice = node_sl_choose_by_bandwidth(candidates, WEIGHT_FOR_MID);
  smartlist_free(candidates);
  if (!choice) {
    log_notice(LD_CIRC, "Restricted middle not available");
    return nullptr;
  }
  log_info(LD_CIRC, "Chose fixed middle node: %s",
           hex_str(choice->identity, DIGEST_LEN));
  return choice;
}

// The layer set for hop CUR_LEN + 1 of an onion-service circuit, when
// that hop is sticky; *STICKY says whether it is.
const routerset_t *sticky_layer_set(uint8_t purpose, int cur_len,
                                    bool *sticky) {
  // CUR_LEN counts the hops already there, so 1 means the second hop is being chosen and 2 the
  // third, which is sticky only with HSLayer3Nodes set. STICKY is written on each call and must be
  // read before the result: null with STICKY false means an ordinary pick, null with STICKY true
  // means that the set is not available.
  const or_options_t *options = get_options();
  *sticky = circuit_purpose_is_hidden_service(purpose) &&
            vanguards_lite_is_enabled() &&
            (cur_len == 1 || (cur_len == 2 && options->HSLayer3Nodes));
  if (!*sticky)
    return nullptr;
  log_debug(LD_GENERAL, "Picking a sticky node (cur_len = %d)", cur_len);
  // A configured layer-two set takes precedence over the guards we keep ourselves.
  if (cur_len == 1)
    return options->HSLayer2Nodes ? options->HSLayer2Nodes
                                  : get_layer2_guards();
  // This cannot be null: with CUR_LEN at 2 the hop is sticky only because the option is set.
  return options->HSLayer3Nodes;
}

int middle_flags(cpath_build_state_t *state, int cur_len) {
  int flags = CRN_NEED_DESC;
  if (state->need_uptime)
    flags |= CRN_NEED_UPTIME;
  if (state->need_capacity)
    flags |= CRN_NEED_CAPACITY;
  if (state->ipv6_selftest) {
    IF_BUG_ONCE(state->desired_path_len < 2) return flags;
    // The relay just before the last one makes the final extension, so that is the one that must
    // be able to do it over IPv6. In a plan of 3 this holds at CUR_LEN 1, when hop 2 is chosen: 1
    // + 2 = 3.
    if (state->desired_path_len == cur_len + 2)
      flags |= CRN_INITIATE_IPV6_EXTEND;
  }
  return flags;
}

// The extend info of the hop to add at position CUR_LEN + 1; null when no
// node suits it.
extend_info_t *choose_hop(origin_circuit_t *circ, int cur_len) {
  cpath_build_state_t *state = circ->build_state;
  const uint8_t purpose = circ->base_.purpose;
  // The last hop is tested for first, so in a one-hop plan the chosen exit is also the first hop
  // and no entry is picked. The copy leaves the plan's chosen_exit in place while the caller frees
  // the result.
  if (cur_len + 1 == state->desired_path_len)
    return extend_info_dup(state->chosen_exit);
  if (cur_len == 0) {
    // Any guard state is stored in the circuit itself, so it stays with the circuit after this
    // choice.
    const node_t *node =
        choose_good_entry_server(circ, purpose, state, &circ->guard_state);
    if (!node)
      return nullptr;
    // A client may find that the relay has no address it can use, and the hop then simply fails.
    // For a relay the same outcome is unexpected and is reported.
    const bool client = !server_mode(get_options());
    extend_info_t *info = extend_info_from_node(node, client, false);
    vek_assert_nonfatal(info || client);
    return info;
  }
  const node_t *node =
      choose_good_middle_server(circ, purpose, state, circ->cpath, cur_len);
  return node ? extend_info_from_node(node, false, false) : nullptr;
}

// Adds one hop to CIRC's path: 1 when the path is complete, 0 when a hop
// was added, -1 when none could be.
int onion_extend_cpath(origin_circuit_t *circ) {
  // Progress is read from the path on each call, not kept in a counter, so the function can simply
  // be called again until it returns 1.
  cpath_build_state_t *state = circ->build_state;
  const int cur_len = circuit_get_cpath_len(circ);
  if (cur_len >= state->desired_path_len) {
    log_debug(LD_CIRC, "Path is complete: %d steps long",
              state->desired_path_len);
    return 1;
  }
  log_debug(LD_CIRC, "Path is %d long; we want %d", cur_len,
            state->desired_path_len);
  extend_info_t *info = choose_hop(circ, cur_len);
  if (!info) {
    // Without enough directory information a failed hop is to be expected, so it is logged more
    // quietly then.
    log_fn(router_have_minimum_dir_info() ? LOG_NOTICE : LOG_INFO, LD_CIRC,
           "Failed to find node for hop #%d of our path. Discarding this "
           "circuit.",
           cur_len + 1);
    log_info(LD_CIRC, "Generating cpath hop failed.");
    return -1;
  }
  log_debug(LD_CIRC, "Chose router %s for hop #%d (exit is %s)",
            extend_info_describe(info), cur_len + 1,
            build_state_get_exit_nickname(state));
  cpath_append_hop(&circ->cpath, info);
  // choose_hop hands over ownership of INFO, so it is released here once the hop is appended and
  // the log line has used it.
  extend_info_free(info);
  return 0;
}

// Whether the one hop of a one-hop path may go without an ntor key: its
// node is unknown or lacks the descriptor we would use.
bool onehop_without_known_descriptor(const origin_circuit_t *circ) {
  vek_assert(circ->cpath);
  vek_assert(circ->cpath->extend_info);
  const node_t *node = node_get_by_id(circ->cpath->extend_info->identity_digest);
  // For such a relay there may be no ntor key to be had yet, as when a client contacts its first
  // directory server.
  return !node || !node_has_preferred_descriptor(node, true);
}

bool path_supports_ntor(const origin_circuit_t *circ) {
  const crypt_path_t *hop = circ->cpath;
  // The path must not be empty, because the first hop is read before any test.
  // onion_populate_cpath asserts that before calling.
  do {
    if (!extend_info_supports_ntor(hop->extend_info))
      return false;
    hop = hop->next;
  } while (hop != circ->cpath);
  return true;
}

}  // namespace

const node_t *choose_good_middle_server(origin_circuit_t *circ,
                                        uint8_t purpose,
                                        cpath_build_state_t *state,
                                        crypt_path_t *head, int cur_len) {
  vek_assert(1 <= purpose && purpose <= CIRCUIT_PURPOSE_MAX_);
  log_debug(LD_CIRC, "Contemplating intermediate hop #%d: random choice.",
            cur_len + 1);
  // The exclusions are gathered once and serve whichever of the three ways of choosing applies.
  // The list is freed below on the single way out.
  smartlist_t *excluded = middle_exclusions(circ, purpose, state, head);
  const int flags = middle_flags(state, cur_len);
  const node_t *choice = nullptr;
  bool sticky = false;
  const routerset_t *layer = sticky_layer_set(purpose, cur_len, &sticky);
  // A sticky layer outranks MiddleNodes. When it yields nothing the result stays null and the hop
  // fails, rather than going to a relay outside the layer.
  if (sticky) {
    // Only the layer-two guard set can be missing, and only while the
    // directory information is insufficient: a matter of timing, not a
    // fault, so the hop just fails.
    if (layer)
      choice = pick_restricted_middle_node(flags, layer, excluded, cur_len + 1);
    else
      log_info(LD_CIRC, "No layer-two guards yet: not enough directory "
                        "information to choose them.");
  } else if (get_options()->MiddleNodes) {
    choice = pick_configured_middle(excluded);
  } else {
    choice = router_choose_random_node(excluded, get_options()->ExcludeNodes,
                                       flags);
  }
  smartlist_free(excluded);
  return choice;
}

const node_t *choose_good_entry_server(origin_circuit_t *circ,
                                       uint8_t purpose,
                                       cpath_build_state_t *state,
                                       circuit_guard_state_t **guard_state_out) {
  const or_options_t *options = get_options();
  // Testing circuits pass over the entry guards and take a random entry, except on a bridge relay.
  // GUARD_STATE_OUT is used only on this branch; the random choice below leaves it alone.
  if (options->UseEntryGuards_ &&
      (purpose != CIRCUIT_PURPOSE_TESTING || options->BridgeRelay)) {
    vek_assert(guard_state_out);
    return guards_choose_guard(circ, state, purpose, guard_state_out);
  }
  smartlist_t *excluded = smartlist_new();
  // This is the hop we connect to ourselves, hence the direct-connection need, which middle hops
  // do not have.
  int flags = CRN_NEED_DESC | CRN_NEED_GUARD | CRN_DIRECT_CONN | CRN_PREF_ADDR;
  if (BUG(!state)) {
    // Only the four requirements above.
  } else {
    // The entry is chosen around the exit and its family, since the exit is already fixed by now.
    exclude_node(excluded, build_state_get_exit_node(state), false);
    if (state->need_uptime)
      flags |= CRN_NEED_UPTIME;
    if (state->need_capacity)
      flags |= CRN_NEED_CAPACITY;
  }
  const node_t *choice =
      router_choose_random_node(excluded, options->ExcludeNodes, flags);
  smartlist_free(excluded);
  return choice;
}

// onion_pick_cpath_exit must have set the length and the exit beforehand. On -1 the hops added so
// far remain on the circuit, and disposing of them is left to the caller.
int onion_populate_cpath(origin_circuit_t *circ) {
  vek_assert(circ);
  vek_assert(circ->build_state);
  for (;;) {
    // Each 0 means one more hop, so the loop ends: an empty path with a plan of 3 takes four
    // calls, returning 0, 0, 0 and 1.
    const int r = onion_extend_cpath(circ);
    if (r < 0)
      return -1;
    if (r == 1)
      break;
  }
  vek_assert(circuit_get_cpath_len(circ));
  // This exemption must come before the ntor check, which would otherwise reject a relay we know
  // too little about. A one-hop path to a relay with a known descriptor is still checked like a
  // longer one.
  if (circuit_get_cpath_len(circ) == 1 && onehop_without_known_descriptor(circ))
    return 0;
  if (BUG(!path_supports_ntor(circ)))
    return -1;
  return 0;
}
