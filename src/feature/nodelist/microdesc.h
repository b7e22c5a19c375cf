// The microdescriptor cache. Main thread only.
//
// Not built yet: nothing is cached.
#pragma once

#include <ctime>

// Frees the cache (exit). Now: nothing.
void microdesc_free_all(void);

struct microdesc_cache_t;

// Rewrites CACHE's file without dropped entries (the process's cache when
// null); FORCE rewrites even when little would be saved. 0 or -1. Now: 0.
int microdesc_cache_rebuild(microdesc_cache_t *cache, int force);

// Forgets which directories recently failed to serve microdescriptors.
// Not built yet: none are remembered.
void microdesc_reset_outdated_dirservers_list(void);
// Fetches the microdescriptors the consensus names that are missing at
// NOW. Not built yet: nothing is fetched.
void update_microdescs_from_networkstatus(time_t now);
