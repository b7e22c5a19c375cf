// One vote entry as parsed. vote_routerstatus_free_ releases the entry's
// strings and "m" lines. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "feature/nodelist/routerstatus_st.h"

// One "m" line of a vote entry.
struct vote_microdesc_hash_t {
  vote_microdesc_hash_t *next;
  char *microdesc_hash_line;  // owned copy of the line
};

struct vote_routerstatus_t {
  routerstatus_t status;  // first member
  time_t published_on;    // of the descriptor, from the "r" line
  uint64_t flags;  // bit i: the i-th of the vote's known flags is listed
  char *version;    // owned "v" line, or NULL
  char *protocols;  // owned "pr" line, or NULL
  unsigned has_measured_bw : 1;
  unsigned has_ed25519_listing : 1;
  // Set by the authority's collation: the listed Ed25519 identity is the
  // one a majority agreed on for this relay.
  unsigned ed25519_collated : 1;
  uint32_t measured_bw_kb;  // "Measured="
  vote_microdesc_hash_t *microdesc;  // owned list, most recent line first
  uint8_t ed25519_id[32];  // all zero for "none" or no "id ed25519" line
};
