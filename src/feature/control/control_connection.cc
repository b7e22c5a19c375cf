// What the connection code needs of control connections before the
// control protocol exists.
#include "feature/control/control_connection.h"

#include "core/mainloop/connection.h"
#include "feature/control/control_connection_st.h"

int connection_control_process_inbuf(control_connection_t *) { return 0; }
int connection_control_finished_flushing(control_connection_t *) {
  return 0;
}

int connection_control_reached_eof(control_connection_t *conn) {
  connection_mark_for_close(&conn->base_);
  return 0;
}

void connection_control_closed(control_connection_t *conn) {
  conn->event_mask = 0;
  control_update_global_event_mask();
}

void control_update_global_event_mask(void) {}

int control_event_conn_bandwidth(connection_t *conn) {
  conn->bw_event_read = 0;
  conn->bw_event_written = 0;
  return 0;
}

void disable_control_logging(void) {}
void enable_control_logging(void) {}
