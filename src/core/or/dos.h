// DoS mitigation on relays: limits on circuit creation, connections,
// streams and directory requests per client address. Main thread only.
//
// Not built yet: the defences are never started (the option block exists,
// see dos_options.h) and no connection is counted; they arrive with the
// relay subsystem.
#pragma once

struct or_connection_t;

// Turns the defences off and frees their state. Now: nothing is on.
void dos_free_all(void);

// CONN, a client OR connection, closed: it leaves the per-address
// connection count. Now: nothing is counted.
void dos_close_client_conn(const or_connection_t *conn);
