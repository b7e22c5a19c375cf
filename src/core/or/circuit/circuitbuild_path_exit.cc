// Choosing the exit of a new origin circuit: the relay that can carry the
// most pending streams, else one that suits the predicted ports.
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/policy/addr_policy_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitbuild_path_internal.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/policy/exit_policy.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/client/predict_ports.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// This has to differ from 0, which is a real count: a relay that may exit but can carry none of
// the pending streams. It equals the starting value of best_support, so a best of -1 means that no
// relay competed.
constexpr int kNotAnExit = -1;

// The client streams waiting for an exit.
smartlist_t *pending_streams(void) {
  // The caller frees the list but not its entries, which are live connections borrowed from the
  // connection array.
  smartlist_t *pending = smartlist_new();
  for (connection_t *conn : smartlist_items<connection_t>(get_connection_array())) {
    // The type is checked before the cast because other kinds of connection are not entry
    // connections.
    if (conn->type != CONN_TYPE_AP)
      continue;
    entry_connection_t *entry = TO_ENTRY_CONN(conn);
    if (stream_waits_for_exit(entry))
      smartlist_add(pending, entry);
  }
  return pending;
}

// Whether NODE may be the exit at all under FLAGS and the configuration.
bool node_may_exit(const node_t *node, int flags, const or_options_t *options) {
  // Each condition must hold, so a relay listed in both ExitNodes and ExcludeExitNodes_ is
  // refused. An unset ExitNodes places no limit.
  return !router_digest_is_me(node->identity) &&
         router_can_choose_node(node, flags) && !node->is_bad_exit &&
         !routerset_contains_node(options->ExcludeExitNodes_, node) &&
         (!options->ExitNodes || routerset_contains_node(options->ExitNodes, node)) &&
         !node_exit_policy_rejects_all(node);
}

// For every node, kNotAnExit or how many PENDING streams it can carry.
std::vector<int> count_supported(const smartlist_t *nodes,
                                 const smartlist_t *pending, int flags) {
  const or_options_t *options = get_options();
  std::vector<int> n_supported;
  // The result runs parallel to NODES, with one entry for each node, refused ones included.
  // choose_exit_among pairs the two by position, so skipping an entry would shift the counts onto
  // the wrong relays.
  n_supported.reserve(size_t(smartlist_len(nodes)));
  for (const node_t *node : smartlist_items<const node_t>(nodes)) {
    if (!node_may_exit(node, flags, options)) {
      n_supported.push_back(kNotAnExit);
      continue;
    }
    int n = 0;
    // With three pending streams of which this relay can take two, n ends at 2. With no pending
    // streams a relay that may exit gets 0, not kNotAnExit.
    for (const entry_connection_t *conn :
         smartlist_items<const entry_connection_t>(pending))
      n += connection_ap_can_use_exit(conn, node);
    n_supported.push_back(n);
  }
  return n_supported;
}

// Whether NODE's exit policy may accept some port of PORTS.
bool node_handles_any_port(const node_t *node, const smartlist_t *ports) {
  // An empty PORTS gives false, so with nothing predicted no relay passes this test and the choice
  // falls to the second pass in choose_exit_for_predicted_ports.
  for (const uint16_t *port : smartlist_items<const uint16_t>(ports)) {
    vek_assert(*port);
    // No address is known for a predicted port, so the policy is asked about the port alone and
    // may give only a probable answer. Anything short of a rejection or a probable rejection
    // counts as suitable.
    const addr_policy_result_t r =
        compare_vek_addr_to_node_policy(nullptr, *port, node);
    if (r != POLICY_REJECTED && r != POLICY_PROBABLY_REJECTED)
      return true;
  }
  return false;
}

// The nodes whose count passes KEEP, chosen by exit bandwidth.
template <typename Keep>
const node_t *choose_exit_among(const smartlist_t *nodes,
                                const std::vector<int> &n_supported,
                                Keep keep) {
  smartlist_t *candidates = smartlist_new();
  // The index has to advance once for each node, whether or not KEEP accepts it. N_SUPPORTED must
  // come from the same node list in the same order.
  int i = 0;
  for (node_t *node : smartlist_items<node_t>(nodes)) {
    if (keep(node, n_supported[size_t(i++)]))
      smartlist_add(candidates, node);
  }
  const node_t *choice = node_sl_choose_by_bandwidth(candidates, WEIGHT_FOR_EXIT);
  // Only the list is freed. The chosen node belongs to the node list and stays valid after it.
  smartlist_free(candidates);
  return choice;
}

// No exit can carry a pending stream: one that suits the ports predicted
// to be needed, else any candidate.
const node_t *choose_exit_for_predicted_ports(
    const smartlist_t *nodes, const std::vector<int> &n_supported) {
  smartlist_t *ports = rep_hist_get_predicted_ports(time(nullptr));
  // Handled ports are dropped first, so that they do not steer the choice towards relays we have
  // no further need of.
  circuit_remove_handled_ports(ports);
  const node_t *choice = choose_exit_among(
      nodes, n_supported, [ports](const node_t *node, int n) {
        return n != kNotAnExit && node_handles_any_port(node, ports);
      });
  // No relay could be picked for the remaining ports, so they are taken out of the predictions and
  // do not come up again in the next choice. The second pass then ignores ports and asks only that
  // the relay may exit. When the port list was empty to begin with there is nothing to remove, and
  // this pass makes the whole choice.
  if (!choice) {
    if (smartlist_len(ports))
      rep_hist_remove_predicted_ports(ports);
    choice = choose_exit_among(nodes, n_supported, [](const node_t *, int n) {
      return n != kNotAnExit;
    });
  }
  // The list owns its port values, and the first pass reads them through the captured pointer, so
  // they are freed only after both passes.
  smartlist_free_each<uint16_t>(ports, [](uint16_t *port) { vek_free(port); });
  return choice;
}

// The best count of pending streams and how many nodes reach it; nodes
// carrying none of several pending streams do not compete.
void find_best_support(const std::vector<int> &n_supported, int n_pending,
                       int *best_support, int *n_best_support) {
  *best_support = -1;
  *n_best_support = 0;
  // For counts -1, 0, 2, 2, 1 with three streams pending the result is a best of 2 reached by 2
  // nodes. For -1, 0, 0 it is -1 and 0 nodes while streams are pending, but 0 and 2 nodes when
  // none are, since a count of 0 then says nothing against a relay.
  for (int n : n_supported) {
    if (n == kNotAnExit || (n_pending > 0 && n == 0))
      continue;
    if (n > *best_support) {
      *best_support = n;
      *n_best_support = 1;
    } else if (n == *best_support) {
      ++*n_best_support;
    }
  }
}

}  // namespace

bool stream_waits_for_exit(const entry_connection_t *conn) {
  const connection_t *base = &conn->edge_.base_;
  // One-hop streams, directory streams, streams with a named exit and rendezvous streams do not
  // leave the choice of exit open, so they must not sway it. The cast is there because the last
  // helper takes a pointer to non-const.
  return base->type == CONN_TYPE_AP &&
         base->state == AP_CONN_STATE_CIRCUIT_WAIT &&
         !base->marked_for_close && !conn->want_onehop &&
         !conn->use_begindir && !conn->chosen_exit_name &&
         !connection_edge_is_rendezvous_stream(&conn->edge_) &&
         !circuit_stream_is_being_handled(
             const_cast<entry_connection_t *>(conn), 0, 2);
}

const node_t *choose_good_exit_server_general(int flags) {
  // These flags describe the first hop or a hop that extends over IPv6, not an exit.
  // choose_good_exit_server sets CRN_DIRECT_CONN for one-hop plans, so such a plan gets null here
  // unless it is internal and takes the other route.
  IF_BUG_ONCE(flags & CRN_NEED_GUARD) return nullptr;
  IF_BUG_ONCE(flags & CRN_DIRECT_CONN) return nullptr;
  IF_BUG_ONCE(flags & CRN_INITIATE_IPV6_EXTEND) return nullptr;
  const or_options_t *options = get_options();
  const smartlist_t *nodes = nodelist_get_list();
  const node_t *choice = nullptr;
  // The loop runs at most twice: once with the caller's flags and, if no relay competes, once
  // without the uptime and capacity needs. The counts depend on the flags, so they are made anew
  // on each pass.
  for (;;) {
    smartlist_t *pending = pending_streams();
    const int n_pending = smartlist_len(pending);
    const std::vector<int> n_supported =
        count_supported(nodes, pending, flags);
    smartlist_free(pending);
    int best_support, n_best_support;
    find_best_support(n_supported, n_pending, &best_support, &n_best_support);
    log_info(LD_CIRC, "Found %d servers that might support %d/%d pending "
                      "connections.",
             n_best_support, best_support > 0 ? best_support : 0, n_pending);
    // Some relay can carry at least one pending stream. Matching on equality also drops the
    // refused relays, since their -1 can never equal a positive best.
    if (best_support > 0) {
      choice = choose_exit_among(nodes, n_supported,
                                 [best_support](const node_t *, int n) {
                                   return n == best_support;
                                 });
      break;
    }
    // A best of 0 arises only when nothing is pending; that is the normal case of building ahead
    // of need, and it goes straight to the predicted ports. A best of -1 means that no relay
    // competed at all.
    if (best_support == -1) {
      if (flags & (CRN_NEED_UPTIME | CRN_NEED_CAPACITY)) {
        log_info(LD_CIRC, "We couldn't find any live%s%s routers; falling "
                          "back to list of all routers.",
                 (flags & CRN_NEED_CAPACITY) ? ", fast" : "",
                 (flags & CRN_NEED_UPTIME) ? ", stable" : "");
        // The mask drops both bits tested above, so the second pass cannot come back here. The
        // conflux need is kept, because a relay without it would not serve the plan.
        flags &= CRN_NEED_DESC | CRN_PREF_ADDR | CRN_NO_MIDDLE_ONLY |
                 CRN_NEED_CONFLUX;
        continue;
      }
      log_notice(LD_CIRC, "All routers are down or won't exit%s -- choosing "
                          "a doomed exit at random.",
                 options->ExcludeExitNodes_ ? " or are Excluded" : "");
    }
    // Relays with a count of 0 are still candidates here, even after a best of -1. With two
    // streams pending and counts -1, 0, 0, either of the last two may be chosen; if each count is
    // -1, the choice is null.
    choice = choose_exit_for_predicted_ports(nodes, n_supported);
    break;
  }
  if (choice) {
    log_info(LD_CIRC, "Chose exit server '%s'", node_describe(choice));
  } else if (options->ExitNodes) {
    log_warn(LD_CIRC, "No exits in ExitNodes%s seem to be running: can't "
                      "choose an exit.",
             options->ExcludeExitNodes_
                 ? ", except possibly those excluded by your configuration, "
                 : "");
  }
  return choice;
}

const node_t *choose_good_exit_server(origin_circuit_t *, uint8_t purpose,
                                      cpath_build_state_t *state) {
  // The plan's needs become selection flags here, once for both ways of choosing below.
  int flags = CRN_NEED_DESC;
  if (state->need_uptime)
    flags |= CRN_NEED_UPTIME;
  if (state->need_capacity)
    flags |= CRN_NEED_CAPACITY;
  if (state->onehop_tunnel)
    flags |= CRN_DIRECT_CONN;
  if (state->need_multipath)
    flags |= CRN_NEED_CONFLUX;
  switch (purpose) {
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
    case CIRCUIT_PURPOSE_C_HSDIR_FETCH:
    case CIRCUIT_PURPOSE_S_HSDIR_UPLOAD:
    case CIRCUIT_PURPOSE_HS_VANGUARDS:
      // These onion-service circuits should be internal. If one is not, the assertion reports it
      // and the choice goes on by way of the general exit rules.
      vek_assert_nonfatal(state->is_internal);
      flags |= CRN_NO_MIDDLE_ONLY;
      [[fallthrough]];
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_CONFLUX_UNLINKED:
      // No stream leaves the network from an internal circuit, so exit policies and pending
      // streams play no part and a random relay will do. No nodes are passed to avoid because the
      // last hop is chosen before the others, which are then picked around it.
      if (state->is_internal)
        return router_choose_random_node(nullptr, get_options()->ExcludeNodes,
                                         flags);
      return choose_good_exit_server_general(flags);
    // Circuits of other purposes must bring their own exit; onion_pick_cpath_exit does not call
    // this function when one was requested.
    default:
      log_warn(LD_BUG, "Unhandled purpose %d", purpose);
      vek_assert_nonfatal_once(!"unhandled purpose");
      return nullptr;
  }
}

// This only logs: onion_pick_cpath_exit uses the requested exit whatever is found here. The
// purpose decides which exclusion set applies and what the last hop is called in the message.
void warn_if_last_router_excluded(origin_circuit_t *circ,
                                  const extend_info_t *exit_ei) {
  const or_options_t *options = get_options();
  const routerset_t *rs = options->ExcludeNodes;
  const char *description;
  const uint8_t purpose = circ->base_.purpose;
  if (circ->build_state->onehop_tunnel)
    return;
  switch (purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_HSDIR_FETCH:
    case CIRCUIT_PURPOSE_S_HSDIR_UPLOAD:
    case CIRCUIT_PURPOSE_CONFLUX_UNLINKED:
    case CIRCUIT_PURPOSE_CONFLUX_LINKED:
      // The last hop of an internal circuit does not act as an exit, so the exit exclusions do not
      // concern it.
      if (circ->build_state->is_internal)
        return;
      description = "requested exit node";
      rs = options->ExcludeExitNodes_;
      break;
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
    case CIRCUIT_PURPOSE_C_REND_READY:
    case CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED:
    case CIRCUIT_PURPOSE_C_REND_ACTIVE:
      description = "chosen rendezvous point";
      break;
    case CIRCUIT_PURPOSE_CONTROLLER:
      rs = options->ExcludeExitNodes_;
      description = "controller-selected circuit target";
      break;
    case CIRCUIT_PURPOSE_C_INTRODUCING:
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT:
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACKED:
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
    case CIRCUIT_PURPOSE_S_CONNECT_REND_POINT:
    case CIRCUIT_PURPOSE_S_REND_ACTIVE:
    case CIRCUIT_PURPOSE_TESTING:
      return;
    default:
      log_warn(LD_BUG, "Called on non-origin circuit (purpose %d, %s)",
               purpose, circuit_purpose_to_string(purpose));
      return;
  }
  if (!routerset_contains_extendinfo(rs, exit_ei))
    return;
  // Comparing the pointers tells which set the switch selected, so the message names
  // ExcludeExitNodes only when that option was consulted too.
  const char *also = rs == options->ExcludeNodes ? "" : " or ExcludeExitNodes";
  // With StrictNodes set, an excluded relay should not have got this far, so the message is logged
  // as a bug. Without it the exclusion is a preference, and the user is told how to enforce it.
  if (options->StrictNodes) {
    log_warn(LD_BUG, "Using %s '%s' which is listed in ExcludeNodes%s, even "
                     "though StrictNodes is set. Please report. (Circuit "
                     "purpose: %s)",
             description, extend_info_describe(exit_ei), also,
             circuit_purpose_to_string(purpose));
  } else {
    log_warn(LD_CIRC, "Using %s '%s' which is listed in ExcludeNodes%s, "
                      "because no better options were available. To prevent "
                      "this (and possibly break your Vek functionality), set "
                      "the StrictNodes configuration option. (Circuit "
                      "purpose: %s)",
             description, extend_info_describe(exit_ei), also,
             circuit_purpose_to_string(purpose));
  }
  circuit_log_path(LOG_WARN, LD_CIRC, circ);
}
