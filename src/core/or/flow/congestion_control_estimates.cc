// The estimates a SENDME updates: one RTT sample (the time since the DATA
// cell it acknowledges left), the smoothed, minimum and maximum RTT, and
// the bandwidth-delay product. A monotonic clock that stands still or
// jumps gives samples that are dropped; without any usable sample the BDP
// falls back to the window itself.
#include <algorithm>
#include <cstdint>

#include "app/config/config.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/flow/congestion_control_internal.h"
#include "core/or/flow/congestion_control_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/time/compat_time.h"

namespace {

// Samples further apart than this factor from the smoothed RTT mean the
// clock jumped (or the far end was suspended).
constexpr uint64_t RTT_JUMP_FACTOR = 5000;

bool clock_is_broken = false;
uint64_t num_clock_stalls = 0;
uint64_t num_rtt_reset = 0;

// The oldest recorded send time of CC, or 0 (a bug) when there is none.
uint64_t pop_sent_timestamp(congestion_control_t *cc) {
  if (cc->sendme_pending_timestamps.empty()) {
    log_err(LD_CIRC, "Congestion control timestamp list became empty!");
    vek_assert_nonfatal_unreached();
    return 0;
  }
  const uint64_t sent = cc->sendme_pending_timestamps.front();
  cc->sendme_pending_timestamps.pop_front();
  return sent;
}

// Whether RTT, a non-zero sample, is a clock jump to be dropped.
bool sample_is_clock_jump(const congestion_control_t *cc, uint64_t rtt) {
  if (cc->in_slow_start || cc->ewma_rtt_usec == 0) {
    clock_is_broken = false;
    return false;
  }
  if (cc->ewma_rtt_usec > RTT_JUMP_FACTOR * rtt) {
    static ratelim_t decrease_limit = ratelim_init(300);
    log_fn_ratelim(&decrease_limit, LOG_NOTICE, LD_CIRC,
                   "Sudden decrease in circuit RTT (%lu vs %lu), likely due "
                   "to clock jump.",
                   cc_log_msec(rtt), cc_log_msec(cc->ewma_rtt_usec));
    return clock_is_broken;
  }
  if (rtt > RTT_JUMP_FACTOR * cc->ewma_rtt_usec) {
    static ratelim_t increase_limit = ratelim_init(300);
    log_fn_ratelim(&increase_limit, get_protocol_warning_severity_level(),
                   LD_CIRC,
                   "Sudden increase in circuit RTT (%lu vs %lu), likely due "
                   "to clock jump or suspended remote endpoint.",
                   cc_log_msec(rtt), cc_log_msec(cc->ewma_rtt_usec));
    return true;
  }
  clock_is_broken = false;
  return false;
}

// The RTT sample of the SENDME that just arrived for CC: 0 when the clock
// stalled or jumped.
uint64_t take_rtt_sample(congestion_control_t *cc) {
  const uint64_t now = monotime_absolute_usec();
  const uint64_t rtt = now - pop_sent_timestamp(cc);
  bool stall;
  if (rtt == 0) {
    static ratelim_t stall_limit = ratelim_init(60);
    log_fn_ratelim(&stall_limit, LOG_INFO, LD_CIRC,
                   "Congestion control cannot measure RTT due to monotime "
                   "stall.");
    clock_is_broken = true;
    stall = true;
  } else {
    stall = sample_is_clock_jump(cc, rtt);
  }
  if (stall) {
    ++num_clock_stalls;
    return 0;
  }
  return rtt;
}

// Folds the usable sample RTT into CC's smoothed, maximum and minimum RTT.
void update_rtt_estimates(congestion_control_t *cc, uint64_t rtt) {
  const cc_consensus_params_t &p = cc_consensus_params;
  uint64_t n = p.ewma_ss;
  if (!cc->in_slow_start)
    n = std::min<uint64_t>(cc_cwnd_update_rate(cc) * p.ewma_cwnd_pct / 100,
                           p.ewma_max);
  n = std::max<uint64_t>(n, 2);
  cc->ewma_rtt_usec = cc->ewma_rtt_usec == 0
                          ? rtt
                          : (2 * rtt + (n - 1) * cc->ewma_rtt_usec) / (n + 1);
  cc->max_rtt_usec = std::max(cc->max_rtt_usec, rtt);

  if (cc->min_rtt_usec == 0) {
    cc->min_rtt_usec = cc->ewma_rtt_usec;
  } else if (cc->cwnd == cc->cwnd_min && !cc->in_slow_start) {
    // Stuck at the smallest window, the minimum may be stale: move it
    // toward the current RTT.
    const uint64_t hi = std::max(cc->ewma_rtt_usec, cc->min_rtt_usec);
    const uint64_t lo = std::min(cc->ewma_rtt_usec, cc->min_rtt_usec);
    const uint64_t old_min = cc->min_rtt_usec;
    cc->min_rtt_usec =
        p.rtt_reset_pct * hi / 100 + (100 - p.rtt_reset_pct) * lo / 100;
    static ratelim_t reset_limit = ratelim_init(300);
    log_fn_ratelim(&reset_limit, LOG_NOTICE, LD_CIRC,
                   "Resetting circ RTT from %lu to %lu due to low cwnd",
                   cc_log_msec(old_min), cc_log_msec(cc->min_rtt_usec));
    ++num_rtt_reset;
  } else {
    cc->min_rtt_usec = std::min(cc->min_rtt_usec, cc->ewma_rtt_usec);
  }
}

// The queue toward the side CIRC sends on, and whether that side stopped
// its streams.
struct sending_side_t {
  int queue_len;
  bool blocked;
};

sending_side_t sending_side(const circuit_t *circ) {
  if (CIRCUIT_IS_ORIGIN(circ))
    return {circ->n_chan_cells.n, bool(circ->blocked_on_n_chan)};
  return {CONST_TO_OR_CIRCUIT(circ)->p_chan_cells.n,
          bool(circ->blocked_on_p_chan)};
}

void log_sendme_estimates(const congestion_control_t *cc,
                          const circuit_t *circ, uint64_t rtt) {
  if (CIRCUIT_IS_ORIGIN(circ)) {
    log_info(LD_CIRC,
             "CC: Circuit %d SENDME RTT: %lu, %lu, %lu, %lu, BDP estimate: "
             "%lu",
             int(CONST_TO_ORIGIN_CIRCUIT(circ)->global_identifier),
             cc_log_msec(cc->min_rtt_usec), cc_log_msec(rtt),
             cc_log_msec(cc->ewma_rtt_usec), cc_log_msec(cc->max_rtt_usec),
             static_cast<unsigned long>(cc->bdp));
    return;
  }
  const or_circuit_t *or_circ = CONST_TO_OR_CIRCUIT(circ);
  log_info(LD_CIRC, "CC: Circuit %lu:%d SENDME RTT: %lu, %lu, %lu, %lu, %lu",
           static_cast<unsigned long>(
               or_circ->p_chan ? or_circ->p_chan->global_identifier : 0),
           int(or_circ->p_circ_id), cc_log_msec(cc->min_rtt_usec),
           cc_log_msec(rtt), cc_log_msec(cc->ewma_rtt_usec),
           cc_log_msec(cc->max_rtt_usec), static_cast<unsigned long>(cc->bdp));
}

// The BDP from the RTT estimates; true when it is worth a window update.
bool update_bdp_from_rtt(congestion_control_t *cc, const circuit_t *circ,
                         const sending_side_t &side, uint64_t rtt) {
  cc->bdp = cc->cwnd * cc->min_rtt_usec / cc->ewma_rtt_usec;
  if (side.blocked) {
    log_info(LD_CIRC, "CC: Streams blocked on circ channel. Chanq: %d",
             side.queue_len);
    if (!cc->blocked_chan) {
      cc->blocked_chan = true;
      cc->cwnd_update_countdown = 0;
    }
  } else if (cc->blocked_chan) {
    cc->blocked_chan = false;
    cc->cwnd_update_countdown = 0;
    log_info(LD_CIRC, "CC: Streams un-blocked on circ channel. Chanq: %d",
             side.queue_len);
  }
  if (cc->cwnd_update_countdown == 0 && log_message_is_interesting(LOG_INFO))
    log_sendme_estimates(cc, circ, rtt);
  return rtt != 0 || side.blocked;
}

// The BDP of a circuit that never had a usable RTT sample: the window,
// less what waits in the channel queue when the streams are blocked.
bool update_bdp_without_rtt(congestion_control_t *cc,
                            const sending_side_t &side) {
  vek_assert_nonfatal(cc->cwnd <= cc_consensus_params.cwnd_max);
  if (side.blocked) {
    const uint64_t queued = uint64_t(std::max(side.queue_len, 0));
    if (queued >= cc->cwnd) {
      log_notice(LD_CIRC, "Clock stall with large chanq: %d %lu",
                 side.queue_len, static_cast<unsigned long>(cc->cwnd));
      cc->bdp = cc->cwnd_min;
    } else {
      cc->bdp = std::max<uint64_t>(cc->cwnd - queued, cc->cwnd_min);
    }
    cc->blocked_chan = true;
  } else {
    cc->bdp = cc->cwnd;
    cc->blocked_chan = false;
  }
  static ratelim_t stalled_limit = ratelim_init(300);
  log_fn_ratelim(&stalled_limit, LOG_NOTICE, LD_CIRC,
                 "Our clock has been stalled for the entire lifetime of a "
                 "circuit. Performance may be sub-optimal.");
  return side.blocked;
}

}  // namespace

bool is_monotime_clock_reliable(void) { return !clock_is_broken; }

uint64_t congestion_control_get_num_clock_stalls(void) {
  return num_clock_stalls;
}

uint64_t congestion_control_get_num_rtt_reset(void) { return num_rtt_reset; }

bool congestion_control_update_circuit_estimates(congestion_control_t *cc,
                                                 const circuit_t *circ) {
  const uint64_t rtt = take_rtt_sample(cc);
  if (rtt)
    update_rtt_estimates(cc, rtt);
  const sending_side_t side = sending_side(circ);
  if (cc->ewma_rtt_usec)
    return update_bdp_from_rtt(cc, circ, side, rtt);
  return update_bdp_without_rtt(cc, side);
}
