// Channels over TLS OR connections, and the listener that accepts them.
// Main thread only.
//
// Not built yet: nothing makes a TLS channel and there is no listener; a
// TLS channel is only its generic part and its connection. The TLS
// transport arrives with the link protocol.
#pragma once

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
