// Control connections as the connection code sees them: the handlers that
// turn bytes from a controller into commands (one line, or a "+" line and
// its body up to a "." line), let only PROTOCOLINFO, AUTHCHALLENGE,
// AUTHENTICATE and QUIT through before authentication, refuse web browsers
// and version-0 controllers, and clean up when a connection ends. The
// events a connection subscribes to are in control_events.h, the switch
// that keeps log lines about control connections from controllers in
// control_logmsg.h. Main thread only.
#pragma once

#include <cstddef>

struct control_connection_t;

// The most a command may hold, its NUL included; a longer one is answered
// 500 "Line too long." and closes the connection.
inline constexpr size_t MAX_COMMAND_LINE_LENGTH = 1024 * 1024;

// Type handlers called by the connection dispatchers (0 or -1).
// Handles every complete command in CONN's input, in order. CONN must be
// open or waiting for authentication (fatal).
int connection_control_process_inbuf(control_connection_t *conn);
int connection_control_finished_flushing(control_connection_t *conn);
// The peer closed: CONN is marked for close.
int connection_control_reached_eof(control_connection_t *conn);
// CONN is being freed: it stops receiving events, leaves the authenticated
// list, and when it owned the daemon the daemon stops as on a TERM signal.
void connection_control_closed(control_connection_t *conn);
