// The router-descriptor parser's process state: the store of descriptors
// that failed to parse, kept for debugging. Main thread only.
//
// The descriptor parser is not built yet: nothing is stored.
#pragma once

// Prepares the store of unparseable descriptors, unless a sandbox is
// active or asked for (start-up). Now: nothing to prepare.
void routerparse_init(void);
// Frees it (exit). Now: nothing.
void routerparse_free_all(void);
