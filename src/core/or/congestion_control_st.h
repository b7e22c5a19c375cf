// The congestion-control state of one circuit or hop. Owned by it. Main
// thread only.
//
// Not built yet: only the fields circuit closing and the SENDME windows
// read; the window algorithms arrive with congestion control.
#pragma once

#include <cstdint>

struct congestion_control_t {
  bool in_slow_start;
  uint64_t cwnd;     // congestion window, cells
  uint64_t inflight;  // cells sent and not yet acknowledged
  uint8_t sendme_inc;  // the negotiated SENDME increment, cells
  uint64_t min_rtt_usec;
  uint64_t max_rtt_usec;
};
