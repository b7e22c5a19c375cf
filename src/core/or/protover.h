// Subprotocol version lists: what this build supports, what the consensus
// recommends and requires, and what a peer's list says. Main thread only.
//
// Not built yet: no list is parsed or cached.
#pragma once

// Frees the cached lists (exit). Now: nothing is cached.
void protover_free_all(void);
