// The end of an OR connection's link handshake: sending our NETINFO cell
// and opening the connection (and with it the channel) once the peer's
// NETINFO is accepted. Main thread only.
#pragma once

struct or_connection_t;

// Sends our NETINFO once: the peer's address as we see it and, from a
// public relay or on a connection we accepted, our clock and our
// descriptor's addresses. A second call only warns. 0, or -1 when the cell
// cannot be made.
int connection_or_send_netinfo(or_connection_t *conn);
// Opens CONN: state OPEN (the channel opens), status CONNECTED, handshake
// state freed, reading on. 0.
int connection_or_set_state_open(or_connection_t *conn);
