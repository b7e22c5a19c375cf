/*
 * Gives fixed answers to the stream flow-control calls without touching a connection: no stream
 * counts as controlled, bytes sent or drained go unrecorded, XOFF is never requested, and a
 * received XOFF or XON is rejected.
 */
#include "core/or/congestion_control_flow.h"

void flow_control_new_consensus_params(const networkstatus_t *) {}

bool conn_uses_flow_control(const edge_connection_t *) { return false; }

void flow_control_decide_xon(edge_connection_t *, size_t) {}

bool flow_control_decide_xoff(edge_connection_t *) { return false; }

void flow_control_note_sent_data(edge_connection_t *, size_t) {}

// ---- exitstreams ----
bool circuit_process_stream_xoff(edge_connection_t *, const crypt_path_t *) {
  return false;
}
bool circuit_process_stream_xon(edge_connection_t *, const crypt_path_t *,
                                const relay_msg_t *) {
  return false;
}
