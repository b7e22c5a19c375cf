// The relay's own router descriptor and extra-info document: building,
// signing and publishing them, and the state they need (the RSA keys of
// routerkeys.h live until router_free_all). Main thread only.
//
// This build does not build descriptors yet; the calls below are what
// start-up, reload and shutdown need now.
#pragma once

// Forgets the warnings already given about the relay's configuration
// (family names), so a reload gives them again. Now: none are kept.
void router_reset_warnings(void);

// Frees the relay keys, the current descriptor and extra-info at exit.
// Now: nothing to free.
void router_free_all(void);
