// Channels over TLS OR connections, and the one listener that accepts
// them. A TLS channel fills the generic channel's operation slots with
// methods over its OR connection, mirrors the connection's state onto the
// channel's, and routes every cell the connection reads: link-handshake
// cells to their processors, circuit cells up to the channel's handler.
// The channel and the connection point at each other and clear the two
// pointers together; neither owns the other (the connection array owns
// the connection, the channel registries the channel). Main thread only.
#pragma once

#include <cstdint>

#include "core/or/channel/channel_st.h"

struct cell_t;
struct circuit_guard_state_t;
struct ed25519_public_key_t;
struct or_connection_t;
struct var_cell_t;
struct vek_addr_t;

// Type tag of TLS channels in channel_t's magic.
inline constexpr uint32_t TLS_CHAN_MAGIC = 0x8a192427U;

// A channel whose transport is one OR connection.
struct channel_tls_t {
  channel_t base_;
  or_connection_t *conn;  // borrowed; null once the connection is gone
};

// Casts between the generic and the TLS channel; null stays null, and a
// generic channel of another transport is a fatal error.
channel_t *channel_tls_to_base(channel_tls_t *chan);
const channel_t *channel_tls_to_base_const(const channel_tls_t *chan);
channel_tls_t *channel_tls_from_base(channel_t *chan);
const channel_tls_t *channel_tls_from_base_const(const channel_t *chan);

// A new outgoing channel to ADDR:PORT with the identities ID_DIGEST and
// ED_ID (may be null), registered once its connection was launched; null
// when launching failed. GUARD_STATE (may be null) is the guard claim it
// is made for.
channel_tls_t *channel_tls_connect(const vek_addr_t *addr, uint16_t port,
                                   const char *id_digest,
                                   const ed25519_public_key_t *ed_id,
                                   circuit_guard_state_t *guard_state,
                                   int for_origin_circuits);
// A new registered incoming channel for ORCONN, just accepted.
channel_t *channel_tls_handle_incoming(or_connection_t *orconn);
// The TLS listener, or null before the first incoming connection.
channel_listener_t *channel_tls_get_listener(void);
// The TLS listener, created and registered on first use.
channel_listener_t *channel_tls_start_listener(void);
// Closes and frees the TLS channel listener at exit.
void channel_tls_free_all(void);

// Every cell CONN reads comes here; the caller keeps the cell.
void channel_tls_handle_cell(cell_t *cell, or_connection_t *conn);
void channel_tls_handle_var_cell(var_cell_t *var_cell, or_connection_t *conn);
// CONN, CHAN's connection, moved to the OR state STATE.
void channel_tls_handle_state_change_on_orconn(channel_tls_t *chan,
                                               or_connection_t *conn,
                                               uint8_t state);
// CONN's address changed: its channel is marked local or remote anew.
void channel_tls_update_marks(or_connection_t *conn);
// An origin circuit waits for CHAN: its connection is kept for it.
void channel_mark_as_used_for_origin_circuit(channel_t *chan);
// CHAN's OR connection is being freed: CHAN forgets it.
void channel_tls_forget_conn(channel_tls_t *chan);
