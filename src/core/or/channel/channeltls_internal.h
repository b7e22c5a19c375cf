// Inside the TLS channel: what its files share. Not for other callers.
// Main thread only.
#pragma once

struct channel_tls_t;

// Initialises a zeroed TLS channel: generic part, type tag, OPENING, the
// transport slots and the circuit multiplexer.
void channel_tls_common_init(channel_tls_t *tlschan);
// Frees the describe-transport text (exit).
void channel_tls_free_transport_description(void);
