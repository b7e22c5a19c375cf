// The record an origin circuit keeps for each stream it ended, saying
// which late messages of that stream the far end may still send. Owned by
// the circuit's sorted half_streams list (connection_edge.h). Main thread
// only.
#pragma once

#include <cstdint>

struct half_edge_t {
  uint16_t stream_id;
  int sendmes_allowed;  // stream SENDMEs still acceptable
  int data_allowed;     // DATA messages still acceptable
  // Flow-controlled streams: anything is acceptable until this monotonic
  // time (microseconds); 0 for the others.
  uint64_t end_deadline_usec;
  unsigned uses_flow_control : 1;
  unsigned expect_connected : 1;  // one CONNECTED still acceptable
};
