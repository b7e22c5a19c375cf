// The congestion-control state of one circuit (relay side) or one hop
// (origin side): the congestion window, the cells in flight, the RTT and
// bandwidth-delay estimates and the window algorithm's parameters, which
// are fixed when the state is made. Owned by its circuit or hop and freed
// with it (congestion_control_free_). Main thread only.
#pragma once

#include <cstdint>
#include <deque>

// The window algorithm of a state.
inline constexpr uint8_t CC_ALG_NONE = 0;
inline constexpr uint8_t CC_ALG_VEGAS = 2;

// Vegas's thresholds, in cells, for the path type the state was made for.
struct vegas_params_t {
  uint16_t gamma;  // slow-start queue use at which slow start ends
  uint16_t alpha;  // below it the window grows
  uint16_t beta;   // above it the window shrinks
  uint16_t delta;  // above it the window drops to the BDP
  uint32_t ss_cwnd_cap;  // above it slow start grows more slowly
  uint32_t ss_cwnd_max;  // slow start ends at this window
};

struct congestion_control_t {
  // When each DATA cell a SENDME will acknowledge was sent (monotonic
  // microseconds), oldest first: one entry per outstanding SENDME.
  std::deque<uint64_t> sendme_pending_timestamps;

  uint64_t ewma_rtt_usec;  // smoothed RTT; 0 until the first sample
  uint64_t min_rtt_usec;
  uint64_t max_rtt_usec;
  uint64_t bdp;       // bandwidth-delay product estimate, cells
  uint64_t cwnd;      // congestion window, cells
  uint64_t inflight;  // cells sent and not yet acknowledged

  uint16_t cwnd_update_countdown;   // SENDMEs left until a window update
  uint16_t window_event_countdown;  // SENDMEs left until a once-per-window
                                    // event

  bool in_slow_start;
  bool cwnd_full;     // the window was recently close to used up
  bool blocked_chan;  // the last estimate saw the circuit's streams blocked

  uint16_t cwnd_inc_pct_ss;  // slow-start growth, percent of sendme_inc
  uint16_t cwnd_inc;         // steady-state growth and shrink step, cells
  uint16_t cwnd_min;         // the window never goes below this
  uint8_t cwnd_inc_rate;     // window updates per cwnd_inc_rate SENDMEs
  uint8_t sendme_inc;        // the negotiated SENDME increment, cells

  uint8_t cc_alg;  // CC_ALG_VEGAS, or CC_ALG_NONE
  vegas_params_t vegas_params;
};
