// A circuit's or hop's congestion-control state: making and freeing it,
// counting the DATA cells sent under it, handing each SENDME to the window
// algorithm, and what controllers see of it.
#include "core/or/flow/congestion_control_common.h"

#include <algorithm>
#include <memory>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/crypto/circuit_params.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/conflux/conflux.h"
#include "core/or/flow/congestion_control_internal.h"
#include "core/or/flow/congestion_control_st.h"
#include "core/or/flow/congestion_control_vegas.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/flow/sendme.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/string/printf.h"
#include "lib/thread/threads.h"
#include "lib/time/compat_time.h"

uint64_t cc_stats_circs_created = 0;

double stats_update_running_avg(double avg, double sample) {
  if (avg < 2e-7)
    return sample;
  return (2 * sample + 99 * avg) / 101;
}

bool congestion_control_enabled(void) {
  // Callers on worker threads must take the answer from the parameters
  // the main thread queued with their job.
  vek_assert_nonfatal(in_main_thread());
  if (cc_consensus_params.alg != CC_ALG_NONE)
    return true;
  const or_options_t *options = get_options();
  return options && options->AlwaysCongestionControl;
}

namespace {

struct cc_deleter {
  void operator()(congestion_control_t *cc) const {
    congestion_control_free_(cc);
  }
};

// The per-state parameters of the current consensus.
void read_state_params(congestion_control_t *cc) {
  cc->cwnd = uint64_t(
      networkstatus_get_param(nullptr, "cc_cwnd_init", 124, 31, 10000));
  cc->cwnd_inc_pct_ss = uint16_t(
      networkstatus_get_param(nullptr, "cc_cwnd_inc_pct_ss", 100, 1, 500));
  cc->cwnd_inc =
      uint16_t(networkstatus_get_param(nullptr, "cc_cwnd_inc", 1, 1, 1000));
  cc->cwnd_inc_rate = uint8_t(
      networkstatus_get_param(nullptr, "cc_cwnd_inc_rate", 31, 1, 250));
  cc->cwnd_min =
      uint16_t(networkstatus_get_param(nullptr, "cc_cwnd_min", 124, 31, 1000));
}

// The algorithm of a new state: the consensus's, else Vegas when the
// option forces congestion control on.
uint8_t algorithm_for_new_state(void) {
  if (cc_consensus_params.alg != CC_ALG_NONE)
    return cc_consensus_params.alg;
  const or_options_t *options = get_options();
  return options && options->AlwaysCongestionControl ? CC_ALG_VEGAS
                                                     : CC_ALG_NONE;
}

// The state of hop CPATH, or of CIRC without a hop.
const congestion_control_t *cc_of(const circuit_t *circ,
                                  const crypt_path_t *cpath) {
  return cpath ? cpath->ccontrol : circ->ccontrol;
}

// Whether the cell CC is about to count is one a SENDME will acknowledge.
bool cell_is_acked_by_sendme(const congestion_control_t *cc) {
  // Nothing in flight: no SENDME is awaited yet.
  if (cc->inflight == 0 || cc->sendme_inc == 0)
    return false;
  return (cc->inflight + 1) % cc->sendme_inc == 0;
}

}  // namespace

congestion_control_t *congestion_control_new(const circuit_params_t *params,
                                             cc_path_t path_type) {
  vek_assert(params);
  std::unique_ptr<congestion_control_t, cc_deleter> cc(
      new congestion_control_t{});
  cc->in_slow_start = true;
  cc->sendme_inc = params->sendme_inc_cells;
  read_state_params(cc.get());
  cc->cc_alg = algorithm_for_new_state();
  ++cc_stats_circs_created;
  if (cc->cc_alg != CC_ALG_VEGAS) {
    log_warn(LD_BUG, "Unknown congestion control algorithm %d",
             int(cc->cc_alg));
    cc->cwnd_update_countdown = 1;
    return cc.release();
  }
  congestion_control_vegas_set_params(cc.get(), path_type);
  cc->cwnd_update_countdown = cc_countdown(cc_cwnd_update_rate(cc.get()));
  return cc.release();
}

void congestion_control_free_(congestion_control_t *cc) { delete cc; }

int congestion_control_get_package_window(const circuit_t *circ,
                                          const crypt_path_t *cpath) {
  vek_assert(circ);
  const congestion_control_t *cc = cc_of(circ, cpath);
  if (!cc)
    return cpath ? cpath->package_window : circ->package_window;
  if (cc->inflight > cc->cwnd)
    return 0;
  return int(std::min<uint64_t>(cc->cwnd - cc->inflight, INT32_MAX));
}

bool circuit_sent_cell_for_sendme(const circuit_t *circ,
                                  const crypt_path_t *cpath) {
  if (const congestion_control_t *cc = cc_of(circ, cpath))
    return cell_is_acked_by_sendme(cc);
  const int window = cpath ? cpath->package_window : circ->package_window;
  if (window == CIRCWINDOW_START)
    return false;
  return (window - 1) % CIRCWINDOW_INCREMENT == 0;
}

void congestion_control_note_cell_sent(congestion_control_t *cc,
                                       const circuit_t *circ,
                                       const crypt_path_t *) {
  vek_assert(cc);
  vek_assert(circ);
  if (cell_is_acked_by_sendme(cc))
    cc->sendme_pending_timestamps.push_back(monotime_absolute_usec());
  ++cc->inflight;
}

int congestion_control_dispatch_cc_alg(congestion_control_t *cc,
                                       circuit_t *circ) {
  int ret = 0;
  IF_BUG_ONCE(cc->cc_alg != CC_ALG_VEGAS) {
    // A state without Vegas parameters cannot run Vegas; the SENDME still
    // acknowledges its cells so the window does not stay shut.
    cc->inflight -= std::min<uint64_t>(cc->inflight, cc->sendme_inc);
  } else {
    ret = congestion_control_vegas_process_sendme(cc, circ);
  }
  if (cc->cwnd > cc_consensus_params.cwnd_max) {
    static ratelim_t clamp_limit = ratelim_init(60);
    log_fn_ratelim(&clamp_limit, LOG_NOTICE, LD_CIRC,
                   "Congestion control cwnd %lu exceeds max %d, clamping.",
                   static_cast<unsigned long>(cc->cwnd),
                   int(cc_consensus_params.cwnd_max));
    cc->cwnd = cc_consensus_params.cwnd_max;
  }
  if (circ->conflux && cc->ewma_rtt_usec)
    conflux_update_rtt(circ->conflux, circ, cc->ewma_rtt_usec);
  return ret;
}

char *congestion_control_get_control_port_fields(
    const origin_circuit_t *circ) {
  const congestion_control_t *cc = circ->base_.ccontrol;
  if (!cc && circ->cpath)
    cc = circ->cpath->ccontrol;
  if (!cc)
    return nullptr;
  // The formatter cannot fail: it ends the process instead.
  char *fields = nullptr;
  vek_asprintf(&fields, " SS=%d CWND=%lu RTT=%lu MIN_RTT=%lu",
               int(cc->in_slow_start), static_cast<unsigned long>(cc->cwnd),
               static_cast<unsigned long>(cc->ewma_rtt_usec / 1000),
               static_cast<unsigned long>(cc->min_rtt_usec / 1000));
  return fields;
}
