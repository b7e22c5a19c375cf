// Whether open or building circuits already handle a stream or the ports
// clients are predicted to need.
#include <ctime>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/policy/addr_policy_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/policy/exit_policy.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/client/predict_ports.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Whether CIRC is a general circuit a new stream may still use at NOW.
bool circuit_open_to_new_streams(const circuit_t *circ, time_t now) {
  if (!CIRCUIT_IS_ORIGIN(circ) || circ->marked_for_close)
    return false;
  if (circ->purpose != CIRCUIT_PURPOSE_C_GENERAL &&
      circ->purpose != CIRCUIT_PURPOSE_CONFLUX_LINKED)
    return false;
  // dirty_since 0 means no stream has used the circuit yet, so age does not count against it. With
  // a MaxCircuitDirtiness of 600, a circuit first used at 1000 still qualifies at 1599 and is
  // refused from 1600 on.
  if (circ->dirty_since &&
      circ->dirty_since + get_options()->MaxCircuitDirtiness <= now)
    return false;
  const origin_circuit_t *origin = CONST_TO_ORIGIN_CIRCUIT(circ);
  const cpath_build_state_t *state = origin->build_state;
  // Requiring a build state here lets circuit_exit_handles read circ->build_state without a test
  // of its own, so this check has to run first.
  return state && !state->onehop_tunnel && !state->is_internal &&
         !origin->unusable_for_new_streams;
}

// Whether CIRC's exit could carry CONN, or without CONN, port PORT.
bool circuit_exit_handles(origin_circuit_t *circ, entry_connection_t *conn,
                          uint16_t port, bool need_uptime) {
  // Isolation can only be compared against a real stream; a bare predicted port skips this test
  // and may count a circuit that a later stream cannot share.
  if (circ->isolation_values_set && conn &&
      !connection_edge_compatible_with_circuit(conn, circ))
    return false;
  const node_t *exit = build_state_get_exit_node(circ->build_state);
  // A long-lived port is served only by a circuit planned for uptime. The reverse is allowed: a
  // high-uptime circuit may carry a short-lived port.
  if (!exit || (need_uptime && !circ->build_state->need_uptime))
    return false;
  if (conn)
    return connection_ap_can_use_exit(conn, exit);
  // No address is known for a predicted port, so the policy is asked about the port alone. An
  // uncertain answer still counts as handled unless it leans towards rejection.
  const addr_policy_result_t r =
      compare_vek_addr_to_node_policy(nullptr, port, exit);
  return r != POLICY_REJECTED && r != POLICY_PROBABLY_REJECTED;
}

}  // namespace

int circuit_stream_is_being_handled(entry_connection_t *conn, uint16_t port,
                                    int min) {
  // The stream's own port replaces the argument, so callers that pass CONN need not supply a
  // meaningful PORT.
  if (conn)
    port = conn->socks_request->port;
  const bool need_uptime = smartlist_contains_int_as_string(
      get_options()->LongLivedPorts, port);
  const time_t now = time(nullptr);
  int num = 0;
  for (circuit_t *circ : smartlist_items<circuit_t>(circuit_get_global_list())) {
    if (!circuit_open_to_new_streams(circ, now))
      continue;
    // Counting stops at the MIN-th match. With MIN 2, the first suitable circuit raises num to 1
    // and the walk goes on; the second makes it 2 and returns 1.
    if (circuit_exit_handles(TO_ORIGIN_CIRCUIT(circ), conn, port, need_uptime) &&
        ++num >= min)
      return 1;
  }
  return 0;
}

void circuit_remove_handled_ports(smartlist_t *ports) {
  vek_assert(ports);
  for (int i = 0; i < smartlist_len(ports); ++i) {
    uint16_t *port = static_cast<uint16_t *>(smartlist_get(ports, i));
    vek_assert(*port);
    if (circuit_stream_is_being_handled(nullptr, *port, 2)) {
      log_debug(LD_CIRC, "Port %d is already being handled; removing.", *port);
      // Another element now sits at index i, so stepping back makes the loop examine that slot
      // again instead of skipping it.
      smartlist_del(ports, i--);
      vek_free(port);
    } else {
      log_debug(LD_CIRC, "Port %d is not handled.", *port);
    }
  }
}

int circuit_all_predicted_ports_handled(time_t now, int *need_uptime,
                                        int *need_capacity) {
  vek_assert(need_uptime);
  vek_assert(need_capacity);
  smartlist_t *ports = rep_hist_get_predicted_ports(now);
  circuit_remove_handled_ports(ports);
  // Taken before the list is freed below. The two outputs are only ever raised to 1, so the caller
  // must initialise them.
  const int enough = smartlist_len(ports) == 0;
  for (const uint16_t *port : smartlist_items<const uint16_t>(ports)) {
    if (smartlist_contains_int_as_string(get_options()->LongLivedPorts,
                                         *port)) {
      *need_uptime = 1;
      *need_capacity = 1;
    }
  }
  smartlist_free_each<uint16_t>(ports, [](uint16_t *port) { vek_free(port); });
  return enough;
}
