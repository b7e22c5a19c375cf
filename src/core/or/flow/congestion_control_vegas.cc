// The Vegas window algorithm: slow start, the steady-state thresholds, the
// window-use tracking and the statistics of its decisions.
#include "core/or/flow/congestion_control_vegas.h"

#include <algorithm>
#include <cstdint>

#include "core/or/circuit/circuit_st.h"
#include "core/or/flow/congestion_control_internal.h"
#include "core/or/flow/congestion_control_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/control/control_events.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

// Adjusts a circuit's congestion window each time a SENDME arrives. The entry point counts down,
// refreshes the RTT and BDP estimates, then runs a slow-start step or, when an update is due, a
// steady-state step. Both compare the queue use, the part of the window above the BDP, with
// thresholds that must have been stored in the state beforehand. The counters, the averages and
// the window-use settings are shared by all circuits, while the thresholds belong to each state.
uint64_t cc_stats_vegas_above_delta = 0;
uint64_t cc_stats_vegas_above_ss_cwnd_max = 0;
uint64_t cc_stats_vegas_below_ss_inc_floor = 0;
uint64_t cc_stats_vegas_circ_exited_ss = 0;

double cc_stats_vegas_gamma_drop_ma = 0;
double cc_stats_vegas_delta_drop_ma = 0;
double cc_stats_vegas_ss_csig_blocked_ma = 0;
double cc_stats_vegas_csig_blocked_ma = 0;
double cc_stats_vegas_csig_alpha_ma = 0;
double cc_stats_vegas_csig_beta_ma = 0;
double cc_stats_vegas_csig_delta_ma = 0;
double cc_stats_vegas_ss_queue_ma = 0;
double cc_stats_vegas_queue_ma = 0;
double cc_stats_vegas_bdp_ma = 0;
double cc_stats_vegas_exit_ss_cwnd_ma = 0;
double cc_stats_vegas_exit_ss_bdp_ma = 0;
double cc_stats_vegas_exit_ss_inc_ma = 0;

namespace {

// A consensus parameter and its default.
struct named_param_t {
  const char *name;
  int32_t dflt;
};

// The thresholds of one family of paths.
struct vegas_path_params_t {
  // The tables below are filled by position, so this order must match theirs.
  named_param_t ss_cwnd_cap, alpha, beta, gamma, delta;
};

constexpr vegas_path_params_t EXIT_PARAMS = {
    {"cc_sscap_exit", 600},       {"cc_vegas_alpha_exit", 186},
    {"cc_vegas_beta_exit", 248},  {"cc_vegas_gamma_exit", 186},
    {"cc_vegas_delta_exit", 310}};
constexpr vegas_path_params_t ONION_PARAMS = {
    {"cc_sscap_onion", 475},      {"cc_vegas_alpha_onion", 186},
    {"cc_vegas_beta_onion", 372}, {"cc_vegas_gamma_onion", 248},
    {"cc_vegas_delta_onion", 434}};
constexpr vegas_path_params_t SBWS_PARAMS = {
    {"cc_sscap_drux", 400},       {"cc_vegas_alpha_drux", 93},
    {"cc_vegas_beta_drux", 155},  {"cc_vegas_gamma_drux", 124},
    {"cc_vegas_delta_drux", 248}};

// Window use (cwnd_full): "nearly full" within this many SENDMEs of the
// window, "not full" below this percentage of it, and whether the flag
// is cleared once per window rather than once per update.
struct window_use_params_t {
  uint32_t full_gap = 4;
  uint32_t full_minpct = 25;
  bool full_per_cwnd = true;
};
window_use_params_t window_use;

int32_t vegas_param(const named_param_t &p, int32_t min, int32_t max) {
  return networkstatus_get_param(nullptr, p.name, p.dflt, min, max);
}

// The growth of one slow-start SENDME: sendme_inc scaled by the percentage
// up to the cap, then shrinking as the window grows past it.
uint64_t ss_cwnd_inc(const congestion_control_t *cc) {
  // With sendme_inc 31, cap 600 and 100 percent, a window of up to 600 grows by (3100 + 50) / 100
  // = 31. At 1200 the growth is (18600 + 1200) / 2400 = 8. Adding the window before dividing by
  // twice the window rounds to nearest, and the minimum of 1 keeps a very large window growing.
  if (cc->cwnd <= cc->vegas_params.ss_cwnd_cap)
    return (uint64_t(cc->cwnd_inc_pct_ss) * cc->sendme_inc + 50) / 100;
  const uint64_t inc =
      (uint64_t(cc->sendme_inc) * cc->vegas_params.ss_cwnd_cap + cc->cwnd) /
      (2 * cc->cwnd);
  return std::max<uint64_t>(inc, 1);
}

void vegas_log(const congestion_control_t *cc, const circuit_t *circ) {
  if (!log_message_is_interesting(LOG_INFO))
    return;
  // At least 1, so the division below holds even before the first RTT sample.
  const uint64_t rtt =
      std::max<uint64_t>(std::max(cc->ewma_rtt_usec, cc->min_rtt_usec), 1);
  const auto bwe = static_cast<unsigned long>(cc->cwnd * 514000 / rtt);
  const auto cwnd = static_cast<unsigned long>(cc->cwnd);
  const auto inflight = static_cast<unsigned long>(cc->inflight);
  const auto bdp = static_cast<unsigned long>(cc->bdp);
  const auto quse =
      static_cast<unsigned long>(cc->cwnd > cc->bdp ? cc->cwnd - cc->bdp : 0);
  if (circ->purpose == CIRCUIT_PURPOSE_S_REND_ACTIVE) {
    log_info(LD_CIRC,
             "CC: VEK_VEGAS Onion Circuit %d RTT: %lu, %lu, %lu, CWND: %lu, "
             "INFL: %lu, VBDP: %lu, QUSE: %lu, BWE: %lu, SS: %d",
             int(CONST_TO_ORIGIN_CIRCUIT(circ)->global_identifier),
             cc_log_msec(cc->min_rtt_usec), cc_log_msec(cc->ewma_rtt_usec),
             cc_log_msec(cc->max_rtt_usec), cwnd, inflight, bdp, quse, bwe,
             int(cc->in_slow_start));
    return;
  }
  log_info(LD_CIRC,
           "CC: VEK_VEGAS RTT: %lu, %lu, %lu, CWND: %lu, INFL: %lu, VBDP: "
           "%lu, QUSE: %lu, BWE: %lu, SS: %d",
           cc_log_msec(cc->min_rtt_usec), cc_log_msec(cc->ewma_rtt_usec),
           cc_log_msec(cc->max_rtt_usec), cwnd, inflight, bdp, quse, bwe,
           int(cc->in_slow_start));
}

void fold(double &avg, double sample) {
  avg = stats_update_running_avg(avg, sample);
}

// A signal average's sample: 100 when the signal fired.
double signal(bool fired) { return fired ? 100 : 0; }

// Ends CC's slow start for good (once: later calls do nothing).
void exit_slow_start(congestion_control_t *cc, circuit_t *circ) {
  // Several conditions in one slow-start step can ask for the exit; this test keeps the averages
  // and the exit count to one sample per state. Callers set the new window first, since the
  // samples read it.
  if (!cc->in_slow_start)
    return;
  vegas_log(cc, circ);
  cc->in_slow_start = false;
  vegas_log(cc, circ);
  fold(cc_stats_vegas_exit_ss_cwnd_ma, double(cc->cwnd));
  fold(cc_stats_vegas_exit_ss_bdp_ma, double(cc->bdp));
  fold(cc_stats_vegas_exit_ss_inc_ma, double(ss_cwnd_inc(cc)));
  ++cc_stats_vegas_circ_exited_ss;
  if (CIRCUIT_IS_ORIGIN(circ))
    control_event_circ_bandwidth_used_for_circ(TO_ORIGIN_CIRCUIT(circ));
}

void update_cwnd_full(congestion_control_t *cc) {
  // With a gap of 4, sendme_inc 31 and a window of 1000, the flag is set from 876 cells in flight
  // and cleared below 250 (25 percent). In between it keeps its value, so a short dip does not
  // stop growth.
  const uint64_t gap = uint64_t(window_use.full_gap) * cc->sendme_inc;
  if (cc->inflight + gap >= cc->cwnd)
    cc->cwnd_full = true;
  else if (cc->inflight * 100 < cc->cwnd * window_use.full_minpct)
    cc->cwnd_full = false;
}

void slow_start_step(congestion_control_t *cc, circuit_t *circ,
                     uint64_t queue_use) {
  const vegas_params_t &v = cc->vegas_params;
  // Either signal means a queue has formed, so the window is set to the BDP plus gamma. With BDP
  // 400, gamma 186 and a window of 700, the queue use is 300 and the window drops by 114 to 586.
  if (queue_use >= v.gamma || cc->blocked_chan) {
    const uint64_t old_cwnd = cc->cwnd;
    cc->cwnd = cc->bdp + v.gamma;
    if (cc->blocked_chan) {
      fold(cc_stats_vegas_ss_csig_blocked_ma, 100);
    } else {
      // Gamma may be 0, and then a window below the BDP gets here and is raised; the test keeps
      // the unsigned difference from wrapping.
      fold(cc_stats_vegas_gamma_drop_ma,
           double(old_cwnd > cc->cwnd ? old_cwnd - cc->cwnd : 0));
      fold(cc_stats_vegas_ss_csig_blocked_ma, 0);
    }
    exit_slow_start(cc, circ);
  } else if (cc->cwnd_full) {
    // Growth needs a window that was nearly used up; otherwise the lack of a queue says nothing
    // about spare capacity.
    const uint64_t inc = ss_cwnd_inc(cc);
    cc->cwnd += inc;
    // A step no larger than steady state's growth per window: slow start
    // has nothing more to give.
    if (inc * cc_sendmes_per_cwnd(cc) <=
        uint64_t(cc->cwnd_inc) * cc->cwnd_inc_rate) {
      exit_slow_start(cc, circ);
      ++cc_stats_vegas_below_ss_inc_floor;
      fold(cc_stats_vegas_ss_csig_blocked_ma, 0);
    }
  }
  // Checked after either branch, so a window computed from a large BDP is capped as well.
  if (cc->cwnd >= v.ss_cwnd_max) {
    cc->cwnd = v.ss_cwnd_max;
    exit_slow_start(cc, circ);
    ++cc_stats_vegas_above_ss_cwnd_max;
  }
  fold(cc_stats_vegas_ss_queue_ma, double(queue_use));
}

// The steady-state window update. Signed arithmetic: a large cwnd_inc may
// take the new window below zero, and the floor must still hold.
void steady_state_step(congestion_control_t *cc, const circuit_t *circ,
                       uint64_t queue_use) {
  const vegas_params_t &v = cc->vegas_params;
  const int64_t cwnd = int64_t(cc->cwnd);
  const int64_t inc = cc->cwnd_inc;
  int64_t new_cwnd = cwnd;
  bool alpha = false, beta = false, delta = false;
  // Take the exit defaults, a cwnd_inc of 31, a BDP of 500 and no blocked channel. A window of
  // 1000 has queue use 500, above delta 310, and becomes 500 + 310 - 31 = 779. At 780 the use of
  // 280 is above beta 248, giving 749. At 700 the use of 200 lies between alpha and beta, so
  // nothing changes. At 600 the use of 100 is below alpha 186, giving 631 if the window was full.
  if (queue_use > v.delta) {
    new_cwnd = int64_t(cc->bdp) + v.delta - inc;
    delta = true;
  } else if (queue_use > v.beta || cc->blocked_chan) {
    new_cwnd = cwnd - inc;
    fold(cc_stats_vegas_csig_blocked_ma, signal(cc->blocked_chan));
    beta = true;
  } else if (cc->cwnd_full && queue_use < v.alpha) {
    new_cwnd = cwnd + inc;
    alpha = true;
  }
  // The floor comes before the drop is measured, so the statistics record the change that took
  // effect.
  cc->cwnd = uint64_t(std::max<int64_t>(new_cwnd, cc->cwnd_min));
  if (delta) {
    fold(cc_stats_vegas_delta_drop_ma,
         double(cwnd > int64_t(cc->cwnd) ? cwnd - int64_t(cc->cwnd) : 0));
    ++cc_stats_vegas_above_delta;
  }
  fold(cc_stats_vegas_csig_alpha_ma, signal(alpha));
  fold(cc_stats_vegas_csig_beta_ma, signal(beta));
  fold(cc_stats_vegas_csig_delta_ma, signal(delta));
  vegas_log(cc, circ);
  fold(cc_stats_vegas_queue_ma, double(queue_use));
  fold(cc_stats_vegas_bdp_ma, double(cc->bdp));
  // The slow-start maximum does not bind here; passing it is only logged.
  if (cc->cwnd >= v.ss_cwnd_max)
    log_info(LD_CIRC, "CC: VEK_VEGAS above ss_max in steady state for circ "
                      "%d: %lu",
             int(circ->purpose), static_cast<unsigned long>(cc->cwnd));
}

// Restarts the countdowns that reached 0 and clears cwnd_full once per
// window (or per update).
void rearm_countdowns(congestion_control_t *cc) {
  // Both lengths come from the window as just updated. A countdown still running keeps its old
  // length, so a changed window affects it only at its next restart.
  const uint16_t per_window = cc_countdown(cc_sendmes_per_cwnd(cc));
  const uint16_t update_rate = cc_countdown(cc_cwnd_update_rate(cc));
  if (cc->window_event_countdown == 0)
    cc->window_event_countdown = per_window;
  if (cc->cwnd_update_countdown == 0)
    cc->cwnd_update_countdown = update_rate;
  if (window_use.full_per_cwnd) {
    if (cc->window_event_countdown == per_window)
      cc->cwnd_full = false;
  } else if (cc->cwnd_update_countdown == update_rate) {
    cc->cwnd_full = false;
  }
}

}  // namespace

void congestion_control_vegas_set_params(congestion_control_t *cc,
                                         cc_path_t path_type) {
  // The range test relies on the exit type being the lowest value of the enum and the SBWS type
  // the highest. Types without a table of their own below use the exit thresholds.
  vek_assert(path_type >= CC_PATH_EXIT && path_type <= CC_PATH_SBWS);
  const vegas_path_params_t &p = path_type == CC_PATH_SBWS ? SBWS_PARAMS
                                 : path_type == CC_PATH_ONION ||
                                         path_type == CC_PATH_ONION_VG
                                     ? ONION_PARAMS
                                     : EXIT_PARAMS;
  vegas_params_t &v = cc->vegas_params;
  v.ss_cwnd_cap = uint32_t(vegas_param(p.ss_cwnd_cap, 100, INT32_MAX));
  v.ss_cwnd_max = uint32_t(
      networkstatus_get_param(nullptr, "cc_ss_max", 5000, 500, INT32_MAX));
  v.alpha = uint16_t(vegas_param(p.alpha, 0, 1000));
  v.beta = uint16_t(vegas_param(p.beta, 0, 1000));
  v.gamma = uint16_t(vegas_param(p.gamma, 0, 1000));
  v.delta = uint16_t(vegas_param(p.delta, 0, INT32_MAX));
  // Unlike the thresholds above, these are not kept in the state: setting up one circuit refreshes
  // them for all existing ones.
  window_use.full_minpct = uint32_t(
      networkstatus_get_param(nullptr, "cc_cwnd_full_minpct", 25, 0, 100));
  window_use.full_gap = uint32_t(
      networkstatus_get_param(nullptr, "cc_cwnd_full_gap", 4, 0, INT16_MAX));
  window_use.full_per_cwnd =
      networkstatus_get_param(nullptr, "cc_cwnd_full_per_cwnd", 1, 0, 1);
}

int congestion_control_vegas_process_sendme(congestion_control_t *cc,
                                            circuit_t *circ) {
  vek_assert(cc);
  vek_assert(circ);
  vek_assert(cc->cc_alg == CC_ALG_VEGAS);
  // When the estimates fail, the countdowns are not restarted. Stopping at 0 keeps a due update
  // pending until the next SENDME with usable estimates, where an unsigned decrement would wrap to
  // 65535.
  if (cc->cwnd_update_countdown > 0)
    --cc->cwnd_update_countdown;
  if (cc->window_event_countdown > 0)
    --cc->window_event_countdown;

  // Must precede the window decisions, which read the BDP and the blocked flag. On failure the
  // window stays as it is.
  if (congestion_control_update_circuit_estimates(cc, circ)) {
    const uint64_t queue_use = cc->cwnd > cc->bdp ? cc->cwnd - cc->bdp : 0;
    // In-flight cells still include the ones this SENDME acknowledges, so use is judged as it
    // stood before the acknowledgement.
    update_cwnd_full(cc);
    if (cc->in_slow_start)
      slow_start_step(cc, circ, queue_use);
    else if (cc->cwnd_update_countdown == 0)
      steady_state_step(cc, circ, queue_use);
    rearm_countdowns(cc);
  }
  // One SENDME acknowledges sendme_inc cells whatever the estimates did;
  // a peer acknowledging more than is in flight cannot wrap the count.
  cc->inflight -= std::min<uint64_t>(cc->inflight, cc->sendme_inc);
  return 0;
}
