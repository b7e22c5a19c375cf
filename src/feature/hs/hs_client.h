// The client side of onion services: descriptors fetched, introduction and
// rendezvous state, client authorization. Main thread only.
//
// Not built yet: the client keeps no onion-service state.
#pragma once

// Forgets every descriptor, introduction point and connection attempt the
// client knows (NEWNYM), so that the next request starts afresh. Now:
// there is nothing to forget.
void hs_client_purge_state(void);
