// Congestion control on circuits: the parameters of the window algorithms
// and the OR-connection high and low water marks. Main thread only.
//
// Now no circuit exists to control; the algorithms and their parameters
// arrive with the relay-cell road.
#pragma once

struct networkstatus_t;

// Installs the congestion-control parameters of CONSENSUS (defaults when
// null). Now: nothing reads them, so nothing is stored.
void congestion_control_new_consensus_params(const networkstatus_t *consensus);
