// How a relay learns its own address from what peers tell it. Main thread
// only.
//
// Not built yet: suggestions are not used.
#pragma once

struct vek_addr_t;

// PEER_ADDR (with identity IDENTITY_DIGEST, may be null) says we are at
// SUGGESTED_ADDR; a peer reporting its own address is ignored. Now: not
// used.
void relay_address_new_suggestion(const vek_addr_t *suggested_addr,
                                  const vek_addr_t *peer_addr,
                                  const char *identity_digest);
