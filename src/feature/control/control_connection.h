// Control connections as the connection code sees them: their handlers,
// the per-connection bandwidth event, and the switch that keeps log lines
// about control connections from being forwarded to controllers. Main
// thread only.
//
// Not built yet: the control protocol. Handlers take no input (it stays
// queued) and close on end of file; no controller subscribes to events,
// so the event mask is empty and the bandwidth event is sent to nobody.
#pragma once

struct connection_t;
struct control_connection_t;

// Type handlers called by the connection dispatchers (0 or -1).
int connection_control_process_inbuf(control_connection_t *conn);
int connection_control_finished_flushing(control_connection_t *conn);
int connection_control_reached_eof(control_connection_t *conn);
// CONN is being freed: it stops receiving events.
void connection_control_closed(control_connection_t *conn);
// Recomputes the events any controller wants from every control
// connection's event mask.
void control_update_global_event_mask(void);
// Sends the per-connection bandwidth event for CONN (0).
int control_event_conn_bandwidth(connection_t *conn);
// Stops / resumes forwarding log lines to controllers (around log lines
// written while serving a control connection).
void disable_control_logging(void);
void enable_control_logging(void);
