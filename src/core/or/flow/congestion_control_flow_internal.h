// The flow-control parameters and stream classes shared by the sending
// and the receiving side of stream flow control. Main thread only.
#pragma once

#include <cstdint>

#include "feature/control/control_events.h"

struct edge_connection_t;

// Byte amounts are the consensus cell counts times the cell sizes.
struct flow_control_params_t {
  uint32_t xoff_client_bytes;  // XOFF limit of client and onion streams
  uint32_t xoff_exit_bytes;    // XOFF limit of exit streams
  uint32_t xon_rate_bytes;     // bytes drained between rate updates
  uint32_t xon_change_pct;     // rate change that triggers an XON
  uint32_t xon_ewma_cnt;       // length of the drain-rate average
};

// The parameters in force.
const flow_control_params_t &flow_control_params(void);

// Whether STREAM is a client stream (and so raises controller events).
bool flow_control_is_client_stream(const edge_connection_t *stream);
// Whether STREAM leads to or from an onion service.
bool flow_control_is_onion_stream(const edge_connection_t *stream);
// Tells controllers about EVENT on STREAM when it is a client stream.
void flow_control_stream_event(edge_connection_t *stream,
                               stream_status_event_t event);
