/*
 * Placeholder TLS channel layer that drops cells and state changes and yields no channel or
 * listener; only the upcast and the forgetting of a connection do real work.
 */
#include "core/or/channeltls.h"

void channel_tls_free_all(void) {}

channel_t *channel_tls_to_base(channel_tls_t *chan) {
  return chan ? &chan->base_ : nullptr;
}

// CHAN must not be null here, unlike in the upcast above.
void channel_tls_forget_conn(channel_tls_t *chan) { chan->conn = nullptr; }

void channel_tls_handle_cell(cell_t *, or_connection_t *) {}
void channel_tls_handle_var_cell(var_cell_t *, or_connection_t *) {}
void channel_tls_handle_state_change_on_orconn(channel_tls_t *,
                                               or_connection_t *, uint8_t) {}
channel_t *channel_tls_handle_incoming(or_connection_t *) { return nullptr; }
channel_listener_t *channel_tls_get_listener(void) { return nullptr; }
channel_listener_t *channel_tls_start_listener(void) { return nullptr; }
void channel_tls_update_marks(or_connection_t *) {}
