// Predicted ports: which exit ports (and whether internal circuits)
// clients needed recently, and for how long building circuits ahead of
// demand should go on. The module owns its list; callers get copies.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct smartlist_t;

// Creates the list and predicts port 443 now (start-up).
void predicted_ports_init(void);
// Frees the list (exit).
void predicted_ports_free_all(void);
// Bytes the list holds.
size_t predicted_ports_total_alloc(void);
// Seconds left at NOW in the prediction window since the last prediction
// (0 once it passed; a clock that went back restarts it).
int predicted_ports_prediction_time_remaining(time_t now);
// A new list of the ports (uint16_t values, owned by the list) predicted
// at NOW, after dropping the predictions that expired.
smartlist_t *rep_hist_get_predicted_ports(time_t now);
// Forgets the predictions of every port in RCVD_PORTS (uint16_t values).
void rep_hist_remove_predicted_ports(const smartlist_t *rcvd_ports);
// Whether internal circuits are predicted at NOW (1) or not (0); when
// they are, whether they need uptime and capacity.
int rep_hist_get_predicted_internal(time_t now, int *need_uptime,
                                    int *need_capacity);
// Records that a stream needed an exit at PORT (0 is ignored) / a name
// was resolved (port 80), at NOW.
void rep_hist_note_used_port(time_t now, uint16_t port);
void rep_hist_note_used_resolve(time_t now);
// Records a use of internal circuits at NOW.
void rep_hist_note_used_internal(time_t now, int need_uptime,
                                 int need_capacity);
// Whether any circuit is predicted to be needed at NOW.
bool any_predicted_circuits(time_t now);
// Whether circuit building is dormant at NOW: nothing predicted, and not
// a relay that still has to test its reachability.
bool rep_hist_circbuilding_dormant(time_t now);
