// Channels over TLS OR connections, and the listener that accepts them.
// Main thread only.
//
// Not built yet: there is no TLS channel and no listener; the calls that
// take a TLS channel are never reached (no OR connection has one) and do
// nothing. The TLS transport arrives with the link protocol.
#pragma once

struct channel_t;
struct channel_tls_t;

// Closes and frees the TLS channel listener at exit. Now: there is none.
void channel_tls_free_all(void);
// The generic channel of CHAN. Now: null (no TLS channel exists).
channel_t *channel_tls_to_base(channel_tls_t *chan);
// CHAN's OR connection is being freed: CHAN forgets it.
void channel_tls_forget_conn(channel_tls_t *chan);
