// Channels over TLS OR connections, and the listener that accepts them.
// Main thread only.
//
// Not built yet: nothing makes a TLS channel and there is no listener; a
// TLS channel is only its generic part and its connection. The TLS
// transport arrives with the link protocol.
#pragma once

#include <cstdint>

#include "core/or/channel_st.h"

struct or_connection_t;

// A channel whose transport is one OR connection; the two point at each
// other and their pointers are cleared together.
struct channel_tls_t {
  channel_t base_;
  or_connection_t *conn;  // null once the connection is gone
};

// Closes and frees the TLS channel listener at exit. Now: there is none.
void channel_tls_free_all(void);
// The generic channel of CHAN (null for null).
channel_t *channel_tls_to_base(channel_tls_t *chan);
// CHAN's OR connection is being freed: CHAN forgets it.
void channel_tls_forget_conn(channel_tls_t *chan);

struct cell_t;
struct channel_listener_t;
struct var_cell_t;

// Entry points of every cell read from CONN; the caller keeps the cell.
// Now: cells are dropped.
void channel_tls_handle_cell(cell_t *cell, or_connection_t *conn);
void channel_tls_handle_var_cell(var_cell_t *var_cell, or_connection_t *conn);
// CONN, CHAN's connection, entered STATE. Now: nothing follows.
void channel_tls_handle_state_change_on_orconn(channel_tls_t *chan,
                                               or_connection_t *conn,
                                               uint8_t state);
// A new incoming channel for the accepted CONN. Now: none (null).
channel_t *channel_tls_handle_incoming(or_connection_t *conn);
// The TLS channel listener, or null / the listener, made when absent. Now:
// there is none.
channel_listener_t *channel_tls_get_listener(void);
channel_listener_t *channel_tls_start_listener(void);
// CONN's address changed: re-decide whether its channel is local. Now:
// nothing.
void channel_tls_update_marks(or_connection_t *conn);
