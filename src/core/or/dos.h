// DoS mitigation on relays: limits on circuit creation, connections,
// streams and directory requests per client address. Main thread only.
//
// Now the defences are never started (the option block exists, see
// dos_options.h); they arrive with the relay subsystem.
#pragma once

// Starts the defences of a public relay, or the form a bridge uses. Now:
// the defences are not built; nothing starts.
void dos_init(void);
void dos_bridge_init(void);
// Turns the defences off and frees their state. Now: nothing is on.
void dos_free_all(void);
