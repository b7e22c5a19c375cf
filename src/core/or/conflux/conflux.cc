// Sending on a multipath set: numbering, the three schedulers that pick
// the next leg, and switching legs with a SWITCH.
#include "core/or/conflux/conflux.h"

#include <algorithm>

#include "app/config/config.h"

#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/conflux/conflux_cell.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/conflux/conflux_st.h"
#include "core/or/conflux/conflux_util.h"
#include "core/or/flow/congestion_control_st.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay_msg_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// A leg can send while its congestion window has room and the channel it sends into is not
// blocked: the next-hop channel at an origin, the one toward the client at a relay. A window that
// is exactly full refuses, so 100 in flight of 100 fails and 99 of 100 passes.
bool leg_can_send(const conflux_leg_t *leg) {
  const circuit_t *circ = leg->circ;
  const congestion_control_t *cc = circuit_ccontrol(circ);
  if (cc->inflight >= cc->cwnd)
    return false;
  return CIRCUIT_IS_ORIGIN(circ) ? !circ->blocked_on_n_chan
                                 : !circ->blocked_on_p_chan;
}

// The leg with the smallest measured RTT (earlier wins ties), or null.
// ONLY_READY restricts the choice to legs that can send.
conflux_leg_t *lowest_rtt_leg(const conflux_t *cfx, bool only_ready) {
  conflux_leg_t *best = nullptr;
  uint64_t best_rtt = UINT64_MAX;
  for (conflux_leg_t *leg : smartlist_items<conflux_leg_t>(cfx->legs)) {
    // An RTT of 0 means not measured yet; without this test such a leg would look like the
    // fastest. The >= is what lets the earlier leg keep a tie.
    if (leg->rtt_usec == 0 || leg->rtt_usec >= best_rtt)
      continue;
    if (only_ready && !leg_can_send(leg))
      continue;
    best = leg;
    best_rtt = leg->rtt_usec;
  }
  return best;
}

// Chooses a leg for a set that has no current one. Whether the leg can send is ignored, since the
// scheduler checks that afterwards. If no RTT is measured, the first leg in the list serves, even
// when its linked_sent_usec is 0, which is only logged. The result is null only for a set without
// legs.
conflux_leg_t *pick_first_leg(conflux_t *cfx) {
  if (BUG(smartlist_len(cfx->legs) == 0)) {
    log_warn(LD_BUG, "Matching client sets:");
    conflux_log_set(LOG_WARN, cfx, true);
    log_warn(LD_BUG, "Matching server sets:");
    conflux_log_set(LOG_WARN, cfx, false);
    log_warn(LD_BUG, "End conflux set dump");
    return nullptr;
  }
  if (conflux_leg_t *leg = lowest_rtt_leg(cfx, false))
    return leg;
  auto *first = static_cast<conflux_leg_t *>(smartlist_get(cfx->legs, 0));
  if (BUG(first->linked_sent_usec == 0)) {
    log_warn(LD_BUG, "Conflux has no legs with non-zero RTT. Using first "
             "leg.");
    conflux_log_set(LOG_WARN, cfx, CIRCUIT_IS_ORIGIN(first->circ));
  }
  return first;
}

circuit_t *circ_if_ready(const conflux_leg_t *leg) {
  return leg && leg_can_send(leg) ? leg->circ : nullptr;
}

// Cells LEG may still send, scaled by how much slower it is than the
// fastest leg (MIN_RTT) once out of slow start.
uint64_t cwndrtt_sendable(const conflux_leg_t *leg, uint64_t min_rtt) {
  const congestion_control_t *cc = circuit_ccontrol(leg->circ);
  // More cells can be in flight than the window allows; the comparison turns that into 0 instead
  // of a huge unsigned difference.
  uint64_t sendable = cc->cwnd > cc->inflight ? cc->cwnd - cc->inflight : 0;
  // With a window of 200, 100 in flight, a fastest RTT of 50000 and 100000 on this leg, 100 *
  // 50000 / 100000 leaves 50. The division rounds down, so a single free cell on that leg becomes
  // 0 and the leg is passed over.
  if (!cc->in_slow_start)
    sendable = std::min(cc->cwnd, sendable * min_rtt / leg->rtt_usec);
  return sendable;
}

// The fastest leg wins as long as it can send. Otherwise a ready leg with scaled room left is
// taken, and a later one in the list replaces an earlier one.
circuit_t *pick_cwndrtt(const conflux_t *cfx) {
  const conflux_leg_t *min_leg = lowest_rtt_leg(cfx, false);
  if (circuit_t *circ = circ_if_ready(min_leg))
    return circ;
  const uint64_t min_rtt = min_leg ? min_leg->rtt_usec : UINT64_MAX;
  const conflux_leg_t *chosen = nullptr;
  for (const conflux_leg_t *leg : smartlist_items<conflux_leg_t>(cfx->legs)) {
    // Skipping an RTT of 0 also keeps cwndrtt_sendable from dividing by zero. If no leg is
    // measured, every leg is skipped here and the UINT64_MAX placeholder is never multiplied.
    if (!leg_can_send(leg) || leg->rtt_usec == 0)
      continue;
    if (cwndrtt_sendable(leg, min_rtt) > 0)
      chosen = leg;
  }
  return circ_if_ready(chosen);
}

// Moves CFX's sending to leg NEW_LEG with a SWITCH; false after closing
// the set.
bool switch_to(conflux_t *cfx, conflux_leg_t *new_leg) {
  conflux_validate_stream_lists(cfx);
  vek_assert(cfx->curr_leg);
  vek_assert(new_leg);
  cfx->prev_leg = cfx->curr_leg;
  cfx->curr_leg = new_leg;
  const uint64_t prev_sent = cfx->prev_leg->last_seq_sent;
  const bool is_client = CIRCUIT_IS_ORIGIN(new_leg->circ);
  // The new leg may be level with or behind the leg that sent last, but not ahead: the unsigned
  // difference sent below would wrap.
  if (new_leg->last_seq_sent > prev_sent) {
    static ratelim_t limit = ratelim_init(3600);
    log_fn_ratelim(&limit, LOG_WARN, LD_BUG,
                   "Current conflux leg last_seq_sent=%lu is above previous "
                   "leg at %lu. Closing set.",
                   (unsigned long)new_leg->last_seq_sent,
                   (unsigned long)prev_sent);
    conflux_mark_all_for_close(cfx->nonce, is_client,
                               END_CIRC_REASON_VEKPROTOCOL);
    return false;
  }
  // The SWITCH carries how far the new leg lags. If the previous leg stopped at 120 and this one
  // at 100, it carries 20.
  if (!conflux_send_switch_command(new_leg->circ,
                                   prev_sent - new_leg->last_seq_sent)) {
    conflux_mark_all_for_close(cfx->nonce, is_client,
                               END_CIRC_REASON_VEKPROTOCOL);
    return false;
  }
  // Both legs now stand at the same number, so the next message counted on the new leg continues
  // the set's sequence, 121 after 120.
  new_leg->last_seq_sent = prev_sent;
  return true;
}

}  // namespace

bool conflux_should_multiplex(uint8_t relay_command) {
  switch (relay_command) {
    case RELAY_COMMAND_BEGIN:
    case RELAY_COMMAND_DATA:
    case RELAY_COMMAND_END:
    case RELAY_COMMAND_CONNECTED:
    case RELAY_COMMAND_RESOLVE:
    case RELAY_COMMAND_RESOLVED:
    case RELAY_COMMAND_XOFF:
    case RELAY_COMMAND_XON:
      return true;
    default:
      break;
  }
  const bool known = (relay_command >= 5 && relay_command <= 15) ||
                     (relay_command >= 19 && relay_command <= 22) ||
                     (relay_command >= 32 && relay_command <= 42);
  if (!known)
    log_warn(LD_BUG, "Conflux asked to multiplex unknown relay command %d",
             int(relay_command));
  return false;
}

conflux_leg_t *conflux_get_leg(const conflux_t *cfx, const circuit_t *circ) {
  for (conflux_leg_t *leg : smartlist_items<conflux_leg_t>(cfx->legs)) {
    if (leg->circ == circ)
      return leg;
  }
  return nullptr;
}

// The assertions make this unsuitable for a circuit without congestion control, or for an origin
// circuit whose path is not built up yet.
const congestion_control_t *circuit_ccontrol(const circuit_t *circ) {
  vek_assert(circ);
  const congestion_control_t *cc;
  if (CIRCUIT_IS_ORIGIN(circ)) {
    const origin_circuit_t *o = CONST_TO_ORIGIN_CIRCUIT(circ);
    vek_assert(o->cpath);
    vek_assert(o->cpath->prev);
    cc = o->cpath->prev->ccontrol;
  } else {
    cc = circ->ccontrol;
  }
  vek_assert(cc);
  return cc;
}

// Null covers a set in teardown, a set without legs and a scheduler with no ready leg; the caller
// tells these apart only by looking at curr_leg. The first call can set curr_leg, and later moves
// are left to switch_to.
circuit_t *conflux_decide_next_circ(conflux_t *cfx) {
  conflux_validate_legs(cfx);
  if (cfx->in_full_teardown)
    return nullptr;
  if (!cfx->curr_leg) {
    cfx->curr_leg = pick_first_leg(cfx);
    if (!cfx->curr_leg)
      return nullptr;
  }
  vek_assert(smartlist_len(cfx->legs) > 0);
  switch (cfx->alg) {
    case CONFLUX_ALG_MINRTT:
      // This scheduler waits for the fastest leg even if a slower one is free, whereas LOWRTT
      // below moves on to the fastest leg that can send.
      return circ_if_ready(lowest_rtt_leg(cfx, false));
    case CONFLUX_ALG_LOWRTT: {
      const conflux_leg_t *leg = lowest_rtt_leg(cfx, true);
      return leg ? leg->circ : nullptr;
    }
    case CONFLUX_ALG_CWNDRTT:
      return pick_cwndrtt(cfx);
    default:
      return nullptr;
  }
}

circuit_t *conflux_decide_circ_for_send(conflux_t *cfx, circuit_t *orig_circ,
                                        uint8_t relay_command) {
  if (!conflux_should_multiplex(relay_command))
    return orig_circ;
  circuit_t *next = conflux_decide_next_circ(cfx);
  if (!next) {
    // Only DATA waits for room. Other multiplexed commands, such as END, still go out on the
    // current leg when its window is full or its channel is blocked.
    if (relay_command == RELAY_COMMAND_DATA)
      return nullptr;
    if (!cfx->curr_leg) {
      log_warn(LD_BUG, "No current leg for conflux with relay command %d",
               int(relay_command));
      return nullptr;
    }
    return cfx->curr_leg->circ;
  }
  // Staying on the same leg needs no SWITCH, so the sequence simply runs on.
  if (cfx->curr_leg && next == cfx->curr_leg->circ)
    return next;
  return switch_to(cfx, conflux_get_leg(cfx, next)) ? next : nullptr;
}

void conflux_note_cell_sent(conflux_t *cfx, circuit_t *circ,
                            uint8_t relay_command) {
  // Commands outside the numbering must not advance the count, or the next SWITCH would carry a
  // wrong difference.
  if (!conflux_should_multiplex(relay_command))
    return;
  if (conflux_leg_t *leg = conflux_get_leg(cfx, circ)) {
    ++leg->last_seq_sent;
    return;
  }
  log_fn(get_protocol_warning_severity_level(), LD_BUG,
         "No Conflux leg after sending a cell");
}

void conflux_update_rtt(conflux_t *cfx, circuit_t *circ, uint64_t rtt_usec) {
  if (conflux_leg_t *leg = conflux_get_leg(cfx, circ)) {
    // The newest measurement replaces the old one without smoothing, and the schedulers use it
    // from their next choice on.
    leg->rtt_usec = rtt_usec;
    return;
  }
  log_warn(LD_BUG, "Got RTT update for circuit not in conflux");
}
