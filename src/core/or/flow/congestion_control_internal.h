// Inside congestion control: the process-wide consensus values its files
// share and the quantities derived from a state. Main thread only.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/or/flow/congestion_control_st.h"

// The consensus values that apply to every state at once (set by
// congestion_control_new_consensus_params).
struct cc_consensus_params_t {
  uint64_t cwnd_max;       // "cc_cwnd_max": the largest window
  uint32_t rtt_reset_pct;  // "cc_rtt_reset_pct"
  uint8_t alg;             // "cc_alg": the algorithm of new states
  uint8_t ewma_cwnd_pct;   // "cc_ewma_cwnd_pct"
  // "cc_ewma_max" and "cc_ewma_ss" keep only their low 8 bits, as peers
  // that share a consensus with this node do.
  uint8_t ewma_max;
  uint8_t ewma_ss;
};
extern cc_consensus_params_t cc_consensus_params;

// SENDMEs in one window of CC.
inline uint64_t cc_sendmes_per_cwnd(const congestion_control_t *cc) {
  return (cc->cwnd + cc->sendme_inc / 2) / cc->sendme_inc;
}

// SENDMEs between two window updates of CC: 1 in slow start.
inline uint64_t cc_cwnd_update_rate(const congestion_control_t *cc) {
  if (cc->in_slow_start)
    return 1;
  const uint64_t per_update = uint64_t(cc->cwnd_inc_rate) * cc->sendme_inc;
  return (cc->cwnd + per_update / 2) / per_update;
}

// COUNT as a 16-bit countdown, saturated.
inline uint16_t cc_countdown(uint64_t count) {
  return uint16_t(std::min<uint64_t>(count, UINT16_MAX));
}

// USEC in milliseconds, the form log lines print ("%lu").
inline unsigned long cc_log_msec(uint64_t usec) {
  return static_cast<unsigned long>(usec / 1000);
}
