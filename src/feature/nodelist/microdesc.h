// The microdescriptor cache. Main thread only.
//
// Not built yet: nothing is cached; lookups find nothing.
#pragma once

struct microdesc_cache_t;
struct microdesc_t;
struct or_options_t;

// Whether circuits are built from microdescriptors: UseMicrodescriptors
// is not 0 ("auto" counts as on).
bool we_use_microdescriptors_for_circuits(const or_options_t *options);
// Whether microdescriptors / router descriptors are fetched: this process
// caches directory information, FetchUselessDescriptors is set, or they
// are the ones circuits use.
bool we_fetch_microdescriptors(const or_options_t *options);
bool we_fetch_router_descriptors(const or_options_t *options);
#include <ctime>

// Frees the cache (exit). Now: nothing.
void microdesc_free_all(void);

// Rewrites CACHE's file without dropped entries (the process's cache when
// null); FORCE rewrites even when little would be saved. 0 or -1. Now: 0.
int microdesc_cache_rebuild(microdesc_cache_t *cache, int force);
// The process's cache, loaded on first use. Now: null.
microdesc_cache_t *get_microdesc_cache(void);
// The cached microdescriptor with SHA-256 DIGEST in CACHE (the process's
// when null), or null. Now: null.
microdesc_t *microdesc_cache_lookup_by_digest256(microdesc_cache_t *cache,
                                                 const char *digest);
// Releases MD's owned fields and MD itself. Now: no map to leave.
void microdesc_free_(microdesc_t *md);  // accepts null
inline void microdesc_free(microdesc_t *&md) {
  microdesc_free_(md);
  md = nullptr;
}

// Forgets which directories recently failed to serve microdescriptors.
// Not built yet: none are remembered.
void microdesc_reset_outdated_dirservers_list(void);
// Fetches the microdescriptors the consensus names that are missing at
// NOW. Not built yet: nothing is fetched.
void update_microdescs_from_networkstatus(time_t now);
