// The TLS context of relay links: the link and identity certificates this
// process presents, rebuilt when the link key rotates. Main thread only.
//
// Not built yet: the relay key store that the context is made from.
#pragma once

// Makes a new TLS context (new link key and certificates) and installs it
// for new links. 0, or -1 on failure. Now: there is no context of our own
// to rebuild (a client opens links without a certificate); 0.
int router_initialize_tls_context(void);
