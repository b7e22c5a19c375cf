#include "feature/client/predict_ports.h"

#include "lib/smartlist_core/smartlist_core.h"

// Nothing reads predictions before circuits are built ahead of demand.
void predicted_ports_init(void) {}

int predicted_ports_prediction_time_remaining(time_t) { return 0; }

smartlist_t *rep_hist_get_predicted_ports(time_t) { return smartlist_new(); }

void rep_hist_remove_predicted_ports(const smartlist_t *) {}

bool rep_hist_get_predicted_internal(time_t, int *need_uptime,
                                     int *need_capacity) {
  *need_uptime = *need_capacity = 0;
  return false;
}

void rep_hist_note_used_port(time_t, uint16_t) {}

void rep_hist_note_used_resolve(time_t) {}

void rep_hist_note_used_internal(time_t, int, int) {}

bool any_predicted_circuits(time_t) { return false; }

bool rep_hist_circbuilding_dormant(time_t) { return false; }
