// Channels over TLS OR connections, and the listener that accepts them.
// Main thread only.
//
// Now there is no TLS channel and no listener: the TLS transport arrives
// with the link protocol.
#pragma once

// Closes and frees the TLS channel listener at exit. Now: there is none.
void channel_tls_free_all(void);
