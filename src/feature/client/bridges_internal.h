// Shared between the two halves of the bridge module: the configured list
// (bridges.cc) and the descriptor fetches and learning (bridges_fetch.cc).
#pragma once

struct bridge_info_t;
struct routerinfo_t;

// The first bridge that RI is (routerinfo_is_a_configured_bridge), or null.
bridge_info_t *get_configured_bridge_by_routerinfo(const routerinfo_t *ri);
// Whether IDENTITY (BRIDGE_DIGEST_LEN bytes) is all zero: the key of a
// bridge line that lists none, not known yet.
bool bridge_identity_is_unknown(const char *identity);
// Whether the configured list was created yet.
bool bridge_list_exists(void);
