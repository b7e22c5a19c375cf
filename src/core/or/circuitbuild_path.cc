// Path selection. No node can be chosen yet: a plan holds only a
// requested exit.
#include "core/or/circuitbuild.h"
#include "core/or/circuitlist.h"
#include "core/or/cpath_build_state_st.h"
#include "core/or/crypt_path.h"
#include "core/or/extend_info.h"
#include "core/or/origin_circuit_st.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

// The caller receives a circuit in CHAN_WAIT with its plan already attached; the exit and the path
// length are filled in later by onion_pick_cpath_exit.
origin_circuit_t *origin_circuit_init(uint8_t purpose, int launch_flags) {
  origin_circuit_t *circ = origin_circuit_new();
  circuit_set_state(&circ->base_, CIRCUIT_STATE_CHAN_WAIT);
  // Zeroed memory matters: chosen_exit starts null and desired_path_len 0, so onion_populate_cpath
  // on a fresh plan adds no hop and returns 0.
  auto *plan = static_cast<cpath_build_state_t *>(
      vek_calloc(1, sizeof(cpath_build_state_t)));
  plan->onehop_tunnel = (launch_flags & CIRCLAUNCH_ONEHOP_TUNNEL) != 0;
  plan->need_uptime = (launch_flags & CIRCLAUNCH_NEED_UPTIME) != 0;
  plan->need_capacity = (launch_flags & CIRCLAUNCH_NEED_CAPACITY) != 0;
  plan->is_internal = (launch_flags & CIRCLAUNCH_IS_INTERNAL) != 0;
  circ->build_state = plan;
  circ->base_.purpose = purpose;
  return circ;
}

int onion_pick_cpath_exit(origin_circuit_t *circ, extend_info_t *exit_ei) {
  cpath_build_state_t *plan = circ->build_state;
  if (!exit_ei)
    return -1;
  // The length is fixed here, before any hop exists: 1 for a one-hop tunnel, otherwise 3 for every
  // purpose.
  plan->desired_path_len =
      plan->onehop_tunnel ? 1 : route_len_for_purpose(circ->base_.purpose,
                                                      exit_ei);
  warn_if_last_router_excluded(circ, exit_ei);
  // The plan owns its own duplicate, so the caller keeps EXIT_EI, and an exit picked earlier is
  // released before it is replaced.
  extend_info_free(plan->chosen_exit);
  plan->chosen_exit = extend_info_dup(exit_ei);
  return 0;
}

int onion_populate_cpath(origin_circuit_t *circ) {
  vek_assert(circ);
  vek_assert(circ->build_state);
  cpath_build_state_t *plan = circ->build_state;
  int len = circuit_get_cpath_len(circ);
  while (len < plan->desired_path_len) {
    // Only the last hop can be filled, from the chosen exit. With length 1 and no hops, 0 + 1
    // equals 1 and the exit is appended; with length 3 and no hops, 0 + 1 differs from 3 and the
    // result is -1.
    if (len + 1 != plan->desired_path_len || !plan->chosen_exit)
      return -1;
    cpath_append_hop(&circ->cpath, plan->chosen_exit);
    ++len;
  }
  return 0;
}

void warn_if_last_router_excluded(origin_circuit_t *, const extend_info_t *) {}

int route_len_for_purpose(uint8_t, extend_info_t *) { return 3; }

bool circuit_should_use_vanguards(uint8_t) { return false; }
