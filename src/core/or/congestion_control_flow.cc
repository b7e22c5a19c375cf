#include "core/or/congestion_control_flow.h"

void flow_control_new_consensus_params(const networkstatus_t *) {}
