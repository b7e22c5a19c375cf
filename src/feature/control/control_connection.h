// Control connections as the connection code sees them: their handlers.
// The events they subscribe to are in control_events.h, the switch that
// keeps log lines about control connections from controllers in
// control_logmsg.h. Main thread only.
//
// Not built yet: the control protocol. Accepted control connections wait
// for authentication; their handlers take no input (it stays queued) and
// close on end of file.
#pragma once

struct control_connection_t;

// Type handlers called by the connection dispatchers (0 or -1).
int connection_control_process_inbuf(control_connection_t *conn);
int connection_control_finished_flushing(control_connection_t *conn);
int connection_control_reached_eof(control_connection_t *conn);
// CONN is being freed: it stops receiving events.
void connection_control_closed(control_connection_t *conn);
