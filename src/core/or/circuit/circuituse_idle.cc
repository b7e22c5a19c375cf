// Closing circuits that are no longer needed: client circuits dirty for
// too long or never used within their idle time, and relayed client
// circuits that carried nothing for a minute. The client pass also starts
// each failure period of the launch limit.
#include <algorithm>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/proxymode.h"
#include "core/or/channel/channel.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/circuituse_internal.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/client/addressmap.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/time/tvdiff.h"
#include "lib/wallclock/vek_gettimeofday.h"

namespace {

// Relayed client circuits idle this long are closed.
constexpr time_t IDLE_ONE_HOP_CIRC_TIMEOUT = 60;

bool purpose_expires_when_idle(uint8_t purpose) {
  switch (purpose) {
    case CIRCUIT_PURPOSE_C_REND_ACTIVE:
    case CIRCUIT_PURPOSE_S_INTRO_OPEN:
    case CIRCUIT_PURPOSE_S_REND_ACTIVE:
    case CIRCUIT_PURPOSE_CONTROLLER:
    case CIRCUIT_PURPOSE_PATH_BIAS_TESTING:
      return false;
    default:
      return true;
  }
}

void expire_dirty(origin_circuit_t *circ, time_t now, time_t dirtiness) {
  circuit_t &base = circ->base_;
  if (base.dirty_since + dirtiness >= now ||
      connection_half_edges_waiting(circ) || circ->p_streams)
    return;
  log_debug(LD_CIRC, "Closing n_circ_id %u (dirty %ld sec ago, purpose %d)",
            unsigned(base.n_circ_id), long(now - base.dirty_since),
            int(base.purpose));
  // Path bias decides about its own probes.
  if (base.purpose != CIRCUIT_PURPOSE_PATH_BIAS_TESTING)
    circuit_mark_for_close(&base, END_CIRC_REASON_FINISHED);
}

void expire_idle(origin_circuit_t *circ, const struct timeval &now) {
  circuit_t &base = circ->base_;
  struct timeval idle_cutoff = now;
  idle_cutoff.tv_sec -= circ->idle_timeout;
  if (base.state != CIRCUIT_STATE_OPEN ||
      !timercmp(&base.build_began_at, &idle_cutoff, <))
    return;
  const long idle_ms = long(tv_mdiff(&base.build_began_at, &now));
  if (purpose_expires_when_idle(base.purpose)) {
    log_info(LD_CIRC, "Closing circuit %u that has been unused for %ld msec.",
             unsigned(circ->global_identifier), idle_ms);
    circuit_mark_for_close(&base, END_CIRC_REASON_FINISHED);
  } else if (!circ->warned_ancient &&
             base.purpose != CIRCUIT_PURPOSE_S_INTRO_OPEN &&
             base.purpose != CIRCUIT_PURPOSE_S_REND_ACTIVE) {
    log_notice(LD_CIRC,
               "Ancient non-dirty circuit %d is still around after %ld "
               "milliseconds. Purpose: %d (%s)",
               int(circ->global_identifier), idle_ms, int(base.purpose),
               circuit_purpose_to_string(base.purpose));
    circ->warned_ancient = 1;
  }
}

}  // namespace

void circuit_expire_old_circuits_clientside(time_t) {
  struct timeval now;
  vek_gettimeofday(&now);
  circuit_use_state().last_expiry_pass = now.tv_sec;
  const time_t dirtiness = get_options()->MaxCircuitDirtiness;
  for (origin_circuit_t *circ : smartlist_items<origin_circuit_t>(
           circuit_get_global_origin_circuit_list())) {
    if (circ->base_.marked_for_close)
      continue;
    if (circ->base_.dirty_since)
      expire_dirty(circ, now.tv_sec, dirtiness);
    else
      expire_idle(circ, now);
  }
}

void circuit_expire_old_circs_as_needed(time_t now) {
  circuit_use_state_t &s = circuit_use_state();
  if (now <= s.next_expiry_check)
    return;
  circuit_reset_failure_count(1);
  s.next_expiry_check = now + get_options()->NewCircuitPeriod;
  if (proxy_mode(get_options()))
    addressmap_clean(now);
  circuit_expire_old_circuits_clientside(now);
}

void circuit_expire_old_circuits_serverside(time_t now) {
  for (circuit_t *base : smartlist_items<circuit_t>(circuit_get_global_list())) {
    if (base->marked_for_close || CIRCUIT_IS_ORIGIN(base))
      continue;
    or_circuit_t *circ = TO_OR_CIRCUIT(base);
    channel_t *prev = circ->p_chan;
    if (!prev || !channel_is_client(prev) || base->n_chan || circ->n_streams ||
        circ->resolving_streams || circ->rend_splice)
      continue;
    // Idle since the last cell sent to the client, but never for longer
    // than the circuit has existed: a new channel has sent nothing yet
    // while its first CREATE waits for a worker.
    const time_t last_xmit =
        std::max(channel_when_last_xmit(prev), time_t(base->created_at.tv_sec));
    if (last_xmit > now - IDLE_ONE_HOP_CIRC_TIMEOUT)
      continue;
    log_info(LD_CIRC, "Closing circ_id %u (empty %d secs ago)",
             unsigned(circ->p_circ_id), int(now - last_xmit));
    circuit_mark_for_close(base, END_CIRC_REASON_FINISHED);
  }
}
