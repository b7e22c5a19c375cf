// The onion-service state shared by the service and client sides, as
// start-up and shutdown see it. Main thread only.
//
// The onion-service subsystem is not built yet: there is no shared state.
#pragma once

// Initialises the shared onion-service state (start-up). Now: nothing.
void hs_init(void);
// Frees it (exit). Now: nothing.
void hs_free_all(void);
