// What the link-handshake cell processors share: closing a connection
// after a refused cell or a cell of ours that could not be sent. Main
// thread only.
#pragma once

struct or_connection_t;

// Logs "Received a bad CELL_NAME cell on <CONN>: WHY" at the
// protocol-warning level and closes CONN for error.
void link_handshake_reject(or_connection_t *conn, const char *cell_name,
                           const char *why);
// Logs at warn that our WHAT cell could not be sent and closes CONN for
// error.
void link_handshake_send_failed(or_connection_t *conn, const char *what);
