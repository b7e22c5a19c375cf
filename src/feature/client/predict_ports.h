// Predicted ports: which exit ports clients needed recently, so that
// circuits can be built before a stream asks for one. Main thread only.
//
// Not built yet: nothing builds circuits ahead of demand, so nothing is
// recorded and nothing is predicted.
#pragma once

#include <cstdint>
#include <ctime>

struct smartlist_t;

// Creates the list of predicted ports (start-up). Now: nothing to do.
void predicted_ports_init(void);
// Seconds left at NOW in the window during which predictions hold. Now: 0.
int predicted_ports_prediction_time_remaining(time_t now);
// A new list of the ports (uint16_t values, owned by the list) clients
// are predicted to need at NOW. Now: empty.
smartlist_t *rep_hist_get_predicted_ports(time_t now);
// Forgets the predictions of every port in RCVD_PORTS (uint16_t values).
void rep_hist_remove_predicted_ports(const smartlist_t *rcvd_ports);
// Whether internal (onion-service) circuits are predicted at NOW, and if
// so whether they need uptime and capacity. Now: false.
bool rep_hist_get_predicted_internal(time_t now, int *need_uptime,
                                     int *need_capacity);
// Records that a stream needed an exit at PORT / a name resolved, at NOW.
void rep_hist_note_used_port(time_t now, uint16_t port);
void rep_hist_note_used_resolve(time_t now);
// Records a use of internal circuits at NOW.
void rep_hist_note_used_internal(time_t now, int need_uptime,
                                 int need_capacity);
// Whether any circuit is predicted to be needed at NOW. Now: false.
bool any_predicted_circuits(time_t now);
// Whether circuit building is dormant at NOW (nothing asked for circuits
// for a long time). Now: never.
bool rep_hist_circbuilding_dormant(time_t now);
