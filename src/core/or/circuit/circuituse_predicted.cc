// The once-a-second launch of circuits for predicted use: exit circuits
// for predicted ports, internal circuits for onion services, and circuits
// that the build-time model learns from.
#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuitstats.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/circuituse_internal.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/client/predict_ports.h"
#include "feature/hs/hs_service.h"
#include "feature/nodelist/nodelist.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"

// Counts circuits still free for new use. The three totals are nested: an internal circuit with
// need_uptime raises all of them, an exit circuit only the total.
clean_circuits_t circuit_count_clean(void) {
  clean_circuits_t n;
  for (origin_circuit_t *circ : smartlist_items<origin_circuit_t>(
           circuit_get_global_origin_circuit_list())) {
    const circuit_t &base = circ->base_;
    // A nonzero dirty_since means the circuit has been used. A missing build_state is tested
    // before onehop_tunnel is read through it.
    if (base.marked_for_close || base.dirty_since ||
        (base.purpose != CIRCUIT_PURPOSE_C_GENERAL &&
         base.purpose != CIRCUIT_PURPOSE_HS_VANGUARDS) ||
        circ->unusable_for_new_streams || !circ->build_state ||
        circ->build_state->onehop_tunnel)
      continue;
    ++n.total;
    if (circ->build_state->is_internal) {
      ++n.internal;
      if (circ->build_state->need_uptime)
        ++n.uptime_internal;
    }
  }
  return n;
}

// Picks at most one launch; the needs are tested in order of priority and the first unmet one
// wins. An empty result has purpose 0, which the caller reads as nothing to do.
predicted_launch_t circuit_choose_predicted_launch(
    time_t now, const clean_circuits_t &n, consensus_path_type_t paths) {
  // This cap comes before every need, so even an unhandled port launches nothing once it is
  // reached.
  if (n.total >= MAX_UNUSED_OPEN_CIRCUITS)
    return {};
  const bool paths_known = paths != CONSENSUS_PATH_UNKNOWN;
  int need_uptime = 0, need_capacity = 0;
  // The port check also fills in need_uptime, which sets the launch flags below. Without exits in
  // the consensus an exit circuit could not be built, so the later needs get their turn.
  if (!circuit_all_predicted_ports_handled(now, &need_uptime,
                                           &need_capacity) &&
      paths == CONSENSUS_PATH_EXIT) {
    log_info(LD_CIRC, "Have %d clean circs (%d internal), need another exit "
             "circ.", n.total, n.internal);
    return {CIRCUIT_PURPOSE_C_GENERAL,
            LAUNCH_NEED_CAPACITY | (need_uptime ? LAUNCH_NEED_UPTIME : 0)};
  }
  // Running a service calls for three clean internal circuits with uptime: two lead to a launch,
  // three fall through.
  if (hs_service_get_num_services() && n.uptime_internal < 3 && paths_known) {
    rep_hist_note_used_internal(now, 1, 1);
    log_info(LD_CIRC, "Have %d clean circs (%d internal), need another "
             "internal circ for my hidden service.", n.total, n.internal);
    return {CIRCUIT_PURPOSE_HS_VANGUARDS,
            LAUNCH_NEED_UPTIME | LAUNCH_NEED_CAPACITY | LAUNCH_IS_INTERNAL};
  }
  int hs_uptime = 0, hs_capacity = 0;
  // Both totals must be met. With 5 internal circuits of which 1 has uptime another is launched;
  // with 3 and 2 none is.
  if (rep_hist_get_predicted_internal(now, &hs_uptime, &hs_capacity) &&
      paths_known && !(n.internal >= 3 && n.uptime_internal >= 2)) {
    log_info(LD_CIRC, "Have %d clean circs (%d uptime-internal, %d "
             "internal), need another hidden service circ.",
             n.total, n.uptime_internal, n.internal);
    return {CIRCUIT_PURPOSE_HS_VANGUARDS,
            LAUNCH_IS_INTERNAL | (hs_uptime ? LAUNCH_NEED_UPTIME : 0) |
                (hs_capacity ? LAUNCH_NEED_CAPACITY : 0)};
  }
  // Learning build times comes last and has its own limit on clean circuits.
  if (paths_known && n.total < circuit_build_times_max_open_circs() &&
      !circuit_build_times_disabled(get_options()) &&
      circuit_build_times_needs_circuits_now(get_circuit_build_times())) {
    log_info(LD_CIRC, "Have %d clean circs need another buildtime test "
             "circ.", n.total);
    // When the consensus offers no exits, the test circuit is internal, as only such a path can be
    // built.
    return {CIRCUIT_PURPOSE_C_GENERAL,
            LAUNCH_NEED_CAPACITY |
                (paths != CONSENSUS_PATH_EXIT ? LAUNCH_IS_INTERNAL : 0)};
  }
  return {};
}

void circuit_build_needed_circs(time_t now) {
  if (router_have_consensus_path() != CONSENSUS_PATH_UNKNOWN)
    connection_ap_rescan_and_attach_pending();
  // Runs before the count below, which skips circuits marked for close, and also when predicted
  // circuits are disabled.
  circuit_expire_old_circs_as_needed(now);
  if (get_options()->DisablePredictedCircuits)
    return;
  if (predicted_ports_prediction_time_remaining(now))
    conflux_predict_new(now);
  const predicted_launch_t launch = circuit_choose_predicted_launch(
      now, circuit_count_clean(), router_have_consensus_path());
  // One launch per call at most, so a shortage of several circuits is made up over several calls.
  if (launch.purpose)
    circuit_launch(launch.purpose, launch.flags);
}
