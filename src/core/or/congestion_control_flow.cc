#include "core/or/congestion_control_flow.h"

void flow_control_new_consensus_params(const networkstatus_t *) {}

bool conn_uses_flow_control(const edge_connection_t *) { return false; }

void flow_control_decide_xon(edge_connection_t *, size_t) {}

bool flow_control_decide_xoff(edge_connection_t *) { return false; }

void flow_control_note_sent_data(edge_connection_t *, size_t) {}
