#include "core/or/congestion_control_common.h"

void congestion_control_new_consensus_params(const networkstatus_t *) {}
