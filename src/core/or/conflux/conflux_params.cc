/*
 * Caches the consensus settings for multipath circuits and decides whether multipath may be used.
 * A new consensus overwrites the values in one table and, if it lists relays, the share of exits
 * that support multipath; the getters then read only this cached state. Until the first consensus
 * arrives, the table holds the defaults and the share is 0, so no sets are prebuilt. The check for
 * a circuit looks at congestion control, then the local option, then the cached switch.
 */
#include "core/or/conflux/conflux_params.h"

#include "app/config/config.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/relay/routermode.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// One cached consensus parameter with its bounds.
struct cfx_param_t {
  const char *name;
  int32_t default_val, min_val, max_val;
  int32_t value;
};

// Indexes conflux_params, so the order here must match the rows of the table. P_COUNT_ sets its
// size, and a missing row would be zero-filled with a null name.
enum : int {
  P_ENABLED,
  P_LOW_EXIT_THRESHOLD,
  P_MAX_LINKED_SET,
  P_MAX_PREBUILT_SET,
  P_MAX_UNLINKED_LEG_RETRY,
  P_NUM_LEGS_SET,
  P_MAX_LEGS_SET,
  P_MAX_OOOQ_BYTES,
  P_COUNT_
};

cfx_param_t conflux_params[P_COUNT_] = {
    {"cfx_enabled", 1, 0, 1, 1},
    {"cfx_low_exit_threshold", 6000, 0, 10000, 6000},
    {"cfx_max_linked_set", 10, 0, 255, 10},
    {"cfx_max_prebuilt_set", 3, 0, 255, 3},
    {"cfx_max_unlinked_leg_retry", 3, 0, 255, 3},
    {"cfx_num_legs_set", 2, 0, 255, 2},
    {"cfx_max_legs_set", 8, 3, 255, 8},
    {"cfx_max_oooq_bytes", 2147483647, 0, 2147483647, 2147483647},
};

double exit_share = 0.0;

// Loses nothing as long as the row's bounds stay within 0 to 255, so use it only for such rows.
uint8_t u8(int p) { return uint8_t(conflux_params[p].value); }

// The share of usable exits in NS that support multipath; NS has entries.
void count_exit_with_conflux_support(const networkstatus_t *ns) {
  int exits = 0, with_conflux = 0;
  for (const routerstatus_t *rs :
       smartlist_items<routerstatus_t>(ns->routerstatus_list)) {
    if (!rs->is_exit || rs->is_bad_exit)
      continue;
    ++exits;
    if (rs->pv.supports_conflux)
      ++with_conflux;
  }
  exit_share = exits ? double(with_conflux) / double(exits) : 0.0;
  log_info(LD_CIRC, "Consensus has %.2f %% Exit relays supporting Conflux",
           exit_share * 100.0);
}

// Asks the operator of a relay that turned multipath off why.
void warn_relay_disabled(void) {
  static ratelim_t limit = ratelim_init(3600);
  log_fn_ratelim(&limit, LOG_WARN, LD_GENERAL,
                 "This vek is a relay and ConfluxEnabled is set to 0. We "
                 "would ask you to please write to us on the relay operators' "
                 "channel or file a bug explaining why you have disabled it. "
                 "Without news, this relay may end up being marked as a "
                 "BadExit.");
}

// Whether CIRC carries congestion control where multipath needs it.
bool circ_has_ccontrol(const circuit_t *circ) {
  if (!CIRCUIT_IS_ORIGIN(circ))
    return circ->ccontrol != nullptr;
  const origin_circuit_t *ocirc = CONST_TO_ORIGIN_CIRCUIT(circ);
  // cpath is a circular list, so the entry before the first hop is the last hop.
  vek_assert(ocirc->cpath);
  vek_assert(ocirc->cpath->prev);
  return ocirc->cpath->prev->ccontrol != nullptr;
}

}  // namespace

void conflux_params_new_consensus(const networkstatus_t *ns) {
  for (cfx_param_t &p : conflux_params)
    p.value = networkstatus_get_param(ns, p.name, p.default_val, p.min_val,
                                      p.max_val);
  // A consensus without entries leaves the share from the previous one in place.
  if (ns && ns->routerstatus_list && smartlist_len(ns->routerstatus_list))
    count_exit_with_conflux_support(ns);
}

bool conflux_is_enabled(const circuit_t *circ) {
  if (!congestion_control_enabled())
    return false;
  if (circ && !circ_has_ccontrol(circ))
    return false;
  const or_options_t *options = get_options();
  if (options->ConfluxEnabled == -1)
    return conflux_params[P_ENABLED].value != 0;
  // Reached only with congestion control on, so a relay without it gets no warning.
  if (options->ConfluxEnabled == 0 && server_mode(options))
    warn_relay_disabled();
  return options->ConfluxEnabled != 0;
}

uint8_t conflux_params_get_max_linked_set(void) { return u8(P_MAX_LINKED_SET); }
uint8_t conflux_params_get_max_unlinked_leg_retry(void) {
  return u8(P_MAX_UNLINKED_LEG_RETRY);
}
uint8_t conflux_params_get_num_legs_set(void) { return u8(P_NUM_LEGS_SET); }
uint8_t conflux_params_get_max_legs_set(void) { return u8(P_MAX_LEGS_SET); }
uint32_t conflux_params_get_max_oooq(void) {
  return uint32_t(conflux_params[P_MAX_OOOQ_BYTES].value);
}

uint8_t conflux_params_get_max_prebuilt(void) {
  if (exit_share <= 0.0)
    return 0;
  // The threshold is in ten-thousandths: 6000 becomes 0.6, so a share of 0.5 gives 1 set and 0.75
  // gives cfx_max_prebuilt_set, 3 by default.
  if (exit_share < conflux_params[P_LOW_EXIT_THRESHOLD].value / 10000.0)
    return 1;
  return u8(P_MAX_PREBUILT_SET);
}
