// Planning an origin circuit: the plan record, the route length and the
// exit, and appending a new exit later.
#include "core/or/circuit/circuitbuild.h"

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit/circuitbuild_path_internal.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/hs/hs_service.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/nodelist.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Onion-service purposes whose length the third vanguard layer changes.
int route_len_with_layer3(uint8_t purpose) {
  // Four hops is the default of three plus one, five is three plus two. Zero is not a length: it
  // tells route_len_for_purpose to go on to its ordinary rules.
  switch (purpose) {
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
    case CIRCUIT_PURPOSE_S_HSDIR_UPLOAD:
    case CIRCUIT_PURPOSE_HS_VANGUARDS:
      return 4;
    case CIRCUIT_PURPOSE_C_INTRODUCING:
    case CIRCUIT_PURPOSE_C_HSDIR_FETCH:
    case CIRCUIT_PURPOSE_S_CONNECT_REND_POINT:
      return 5;
    default:
      return 0;
  }
}

int count_acceptable_nodes(const smartlist_t *nodes, int flags) {
  int n = 0;
  for (const node_t *node : smartlist_items<const node_t>(nodes))
    n += router_can_choose_node(node, flags);
  return n;
}

// The number of hops CIRC's plan needs, or -1 when too few relays are
// usable for it.
int new_route_len(const cpath_build_state_t *state, uint8_t purpose,
                  extend_info_t *exit_ei) {
  // This test comes before the relays are counted, so a one-hop plan goes ahead however few relays
  // are known, and its purpose has no say in the length.
  if (state->onehop_tunnel) {
    log_debug(LD_CIRC, "Launching a one-hop circuit for dir tunnel%s.",
              hs_service_allow_non_anonymous_connection(get_options())
                  ? ", or intro or rendezvous connection"
                  : "");
    return 1;
  }
  const int routelen = route_len_for_purpose(purpose, exit_ei);
  const smartlist_t *nodes = nodelist_get_list();
  vek_assert(nodes);
  // A relay may be counted here and again in n_indirect: the two counts answer separate questions
  // and are not meant to be added up.
  const int n_direct =
      count_acceptable_nodes(nodes, CRN_NEED_DESC | CRN_DIRECT_CONN);
  const int n_indirect = count_acceptable_nodes(nodes, CRN_NEED_DESC);
  log_debug(LD_CIRC, "Chosen route length %d (%d direct and %d indirect "
                     "routers suitable).",
            routelen, n_direct, n_indirect);
  // The first hop is the one we connect to ourselves, so one direct relay is enough and the other
  // hops need routelen - 1 relays: a plan of 3 needs 1 direct and 2 indirect, a plan of 4 needs 1
  // and 3. The counts ignore the plan's uptime and capacity needs, so passing here does not
  // promise that each hop can be filled later.
  if (n_direct < 1 || n_indirect < routelen - 1) {
    log_info(LD_CIRC, "Not enough acceptable routers (%d/%d direct and %d/%d "
                      "indirect routers suitable). Discarding this circuit.",
             n_direct, routelen, n_indirect, routelen);
    return -1;
  }
  return routelen;
}

extend_info_t *choose_exit_extend_info(origin_circuit_t *circ,
                                       cpath_build_state_t *state) {
  const node_t *node = choose_good_exit_server(circ, circ->base_.purpose, state);
  if (!node)
    return nullptr;
  extend_info_t *exit_ei =
      extend_info_from_node(node, state->onehop_tunnel, true);
  // Finding no node is an ordinary failure, but a chosen node that yields no extend info is
  // reported as an internal error. The caller sees null in both cases.
  if (BUG(exit_ei == NULL))
    return nullptr;
  return exit_ei;
}

}  // namespace

// The circuit returned here has needs and a purpose but no length or exit yet.
// onion_pick_cpath_exit supplies those, and onion_populate_cpath must run after it.
origin_circuit_t *origin_circuit_init(uint8_t purpose, int launch_flags) {
  origin_circuit_t *circ = origin_circuit_new();
  circuit_set_state(&circ->base_, CIRCUIT_STATE_CHAN_WAIT);
  // Zeroed memory matters: chosen_exit starts out null, which the build_state_get_exit functions
  // test for, and desired_path_len starts at 0.
  auto *state = static_cast<cpath_build_state_t *>(
      vek_malloc_zero(sizeof(cpath_build_state_t)));
  state->onehop_tunnel = (launch_flags & LAUNCH_ONEHOP_TUNNEL) != 0;
  state->need_uptime = (launch_flags & LAUNCH_NEED_UPTIME) != 0;
  state->need_capacity = (launch_flags & LAUNCH_NEED_CAPACITY) != 0;
  state->is_internal = (launch_flags & LAUNCH_IS_INTERNAL) != 0;
  state->ipv6_selftest = (launch_flags & LAUNCH_IPV6_SELFTEST) != 0;
  state->need_multipath = (launch_flags & LAUNCH_NEED_MULTIPATH) != 0;
  circ->build_state = state;
  circ->base_.purpose = purpose;
  return circ;
}

int route_len_for_purpose(uint8_t purpose, extend_info_t *exit_ei) {
  constexpr int kDefaultRouteLen = 3;
  // The layer-three length wins over the rules below and does not depend on EXIT_EI. For
  // C_INTRODUCING it is 5 with HSLayer3Nodes set; without it the result is 4 when an exit is given
  // and 3 when none is.
  if (circuit_purpose_is_hidden_service(purpose) &&
      get_options()->HSLayer3Nodes) {
    if (const int len = route_len_with_layer3(purpose))
      return len;
  }
  if (!exit_ei)
    return kDefaultRouteLen;
  switch (purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_INTRODUCING:
    case CIRCUIT_PURPOSE_C_HSDIR_FETCH:
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
    case CIRCUIT_PURPOSE_S_CONNECT_REND_POINT:
    case CIRCUIT_PURPOSE_S_HSDIR_UPLOAD:
      return kDefaultRouteLen + 1;
    // These purposes keep three hops even though their exit was named beforehand.
    case CIRCUIT_PURPOSE_TESTING:
    case CIRCUIT_PURPOSE_CONFLUX_UNLINKED:
      return kDefaultRouteLen;
    default: {
      const bool known_purpose = false;
      // The condition holds whenever this branch is reached, since EXIT_EI was checked above. The
      // report does not stop the build: the caller still gets a length of 4.
      if (BUG(exit_ei && !known_purpose))
        log_warn(LD_BUG, "Unhandled purpose %d with a chosen exit; assuming "
                         "routelen %d.",
                 purpose, kDefaultRouteLen + 1);
      return kDefaultRouteLen + 1;
    }
  }
}

// The length is settled first because it depends on whether an exit was requested. A failure there
// leaves the plan untouched, while a failed exit choice returns -1 with desired_path_len already
// set.
int onion_pick_cpath_exit(origin_circuit_t *circ, extend_info_t *exit_ei) {
  cpath_build_state_t *state = circ->build_state;
  const int routelen = new_route_len(state, circ->base_.purpose, exit_ei);
  if (routelen < 0)
    return -1;
  state->desired_path_len = routelen;

  if (exit_ei) {
    warn_if_last_router_excluded(circ, exit_ei);
    log_info(LD_CIRC, "Using requested exit node '%s'",
             extend_info_describe(exit_ei));
    // The plan keeps its own copy, so EXIT_EI stays the caller's. In the other branch the newly
    // made extend info goes straight to the plan.
    state->chosen_exit = extend_info_dup(exit_ei);
    return 0;
  }
  state->chosen_exit = choose_exit_extend_info(circ, state);
  if (!state->chosen_exit) {
    log_warn(LD_CIRC, "Failed to choose an exit server");
    return -1;
  }
  return 0;
}

int circuit_append_new_exit(origin_circuit_t *circ, extend_info_t *exit_ei) {
  vek_assert(exit_ei);
  vek_assert(circ);
  cpath_build_state_t *state = circ->build_state;
  vek_assert(state);
  // EXIT_EI must not be the plan's own chosen_exit, because that object is released before the
  // copy is made.
  extend_info_free(state->chosen_exit);
  state->chosen_exit = extend_info_dup(exit_ei);
  // The planned length and the path grow together: a finished path of 3 hops becomes a plan of 4
  // with 4 hops, so it still counts as complete.
  ++state->desired_path_len;
  cpath_append_hop(&circ->cpath, exit_ei);
  return 0;
}

const node_t *build_state_get_exit_node(cpath_build_state_t *state) {
  if (!state || !state->chosen_exit)
    return nullptr;
  // The node is looked up afresh on each call, so the result can be null although an exit is
  // chosen, when the node list does not hold that identity.
  return node_get_by_id(state->chosen_exit->identity_digest);
}

const uint8_t *build_state_get_exit_rsa_id(cpath_build_state_t *state) {
  if (!state || !state->chosen_exit)
    return nullptr;
  // The pointer leads into chosen_exit, so it must not be kept across circuit_append_new_exit,
  // which releases that object.
  return reinterpret_cast<const uint8_t *>(state->chosen_exit->identity_digest);
}

const char *build_state_get_exit_nickname(cpath_build_state_t *state) {
  if (!state || !state->chosen_exit)
    return nullptr;
  return state->chosen_exit->nickname;
}
