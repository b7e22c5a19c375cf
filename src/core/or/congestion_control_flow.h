// Stream flow control (XON/XOFF) between the ends of a circuit. Main
// thread only.
//
// Now no stream exists to control; flow control arrives with the
// relay-cell road.
#pragma once

struct networkstatus_t;

// Installs the flow-control parameters of CONSENSUS (defaults when null).
// Now: nothing reads them, so nothing is stored.
void flow_control_new_consensus_params(const networkstatus_t *consensus);
