// The TLS context of relay links: the link and identity certificates this
// process presents, rebuilt when the link key rotates. Main thread only.
//
// Not built yet: the relay key store that the context is made from.
#pragma once

// Makes a new TLS context (new link key and certificates) and installs it
// for new links. 0, or -1 on failure. Now: 0 for a client, which opens
// links without a certificate of its own; -1 in server mode (no identity
// key to certify with).
int router_initialize_tls_context(void);
