// The connection lists and the close pass, for the connection code and
// its tests. Main thread only.
#pragma once

struct smartlist_t;

// The marked connections waiting for the close pass / the linked
// connections whose partner has output for them (borrowed; may be null
// before first use).
smartlist_t *get_closeable_connection_list(void);
smartlist_t *get_active_linked_connection_list(void);
// The close pass itself: flushes, unlinks and frees marked connections.
void close_closeable_connections(void);
