#include "feature/control/control_events.h"

#include "core/mainloop/connection_st.h"
#include "core/or/edge_connection_st.h"
#include "feature/control/control_cmd_args_st.h"
#include "feature/control/control_proto.h"

// No controller can connect yet, so there is nobody to tell.
bool control_event_is_interesting(int) { return false; }

void control_event_conf_changed(const config_line_t *changes) {
  (void)changes;
}

int control_event_server_status(int severity, const char *format, ...) {
  (void)severity;
  (void)format;
  return 0;
}

void control_event_signal(uintptr_t sig) { (void)sig; }

bool control_any_per_second_event_enabled(void) { return false; }

void control_per_second_events(void) {}

int control_event_conn_bandwidth(connection_t *conn) {
  conn->bw_event_read = 0;
  conn->bw_event_written = 0;
  return 0;
}

int control_event_circuit_status(origin_circuit_t *, circuit_status_event_t,
                                 int) {
  return 0;
}

int control_event_circuit_cannibalized(origin_circuit_t *, int,
                                       const struct timeval *) {
  return 0;
}

int control_event_circuit_purpose_changed(origin_circuit_t *, int) {
  return 0;
}

int control_event_circ_bandwidth_used_for_circ(origin_circuit_t *) {
  return 0;
}

int control_event_or_conn_status(or_connection_t *, or_conn_status_event_t,
                                 int) {
  return 0;
}

void cbt_control_event_buildtimeout_set(const circuit_build_times_t *,
                                        buildtimeout_set_event_t) {}

int control_event_network_liveness_update(int) { return 0; }

int control_event_client_status(int, const char *, ...) { return 0; }

int control_event_general_status(int, const char *, ...) { return 0; }

int control_event_descriptors_changed(smartlist_t *) { return 0; }

int control_event_general_error(const char *) { return 0; }

void control_update_global_event_mask(void) {}

int control_event_guard(const char *, const char *, const char *) {
  return 0;
}

void control_event_newconsensus(const networkstatus_t *) {}

int control_event_networkstatus_changed(smartlist_t *) { return 0; }

// ---- Stream events ----
int control_event_stream_status(entry_connection_t *, stream_status_event_t,
                                int) {
  return 0;
}

// ---- Consensus entry events ----
int control_event_networkstatus_changed_single(const routerstatus_t *) {
  return 0;
}

int control_event_address_mapped(const char *, const char *, time_t,
                                 const char *, int, uint64_t) {
  return 0;
}

int control_event_stream_bandwidth(edge_connection_t *edge_conn) {
  edge_conn->n_read = 0;
  edge_conn->n_written = 0;
  return 0;
}

int handle_control_setevents(control_connection_t *conn,
                             const control_cmd_args_t *args) {
  control_printf_endreply(conn, 510, "Unrecognized command \"%s\"",
                          args->command);
  return 0;
}

void stats_init(void) {}
void stats_clear(void) {}

int control_event_my_descriptor_changed(void) { return 0; }
