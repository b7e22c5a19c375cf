// Congestion control on circuits: the parameters of the window algorithms
// and the OR-connection high and low water marks. Main thread only.
//
// Not built yet: no circuit exists to control; the algorithms and their
// parameters arrive with the relay-cell road.
#pragma once

#include <cstdint>

struct congestion_control_t;
struct networkstatus_t;

// OR-connection output levels above which / below which a circuit stops /
// resumes reading from its streams ("orconn_high", "orconn_low").
extern int32_t or_conn_highwater;
extern int32_t or_conn_lowwater;

// Installs the congestion-control parameters of CONSENSUS (defaults when
// null). Now: nothing reads them, so nothing is stored.
void congestion_control_new_consensus_params(const networkstatus_t *consensus);
// Whether new circuits use congestion control. Now: no.
bool congestion_control_enabled(void);
// Frees a circuit's congestion-control state. Now: none is made; null
// only.
void congestion_control_free_(congestion_control_t *cc);
