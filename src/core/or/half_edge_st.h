// The record a closed stream leaves on its origin circuit, so that the
// cells the other side sent before it saw our END are still accepted.
// Owned by the circuit's half_streams list, which is sorted by stream id.
// Main thread only.
#pragma once

#include <cstdint>

struct half_edge_t {
  uint16_t stream_id;
  int sendmes_allowed;         // stream SENDMEs still acceptable
  int data_allowed;            // DATA messages still acceptable
  uint64_t end_deadline_usec;  // monotonic; 0 without flow control
  unsigned uses_flow_control : 1;
  unsigned expect_connected : 1;  // a CONNECTED is still acceptable
};
