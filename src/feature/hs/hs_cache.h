// The onion-service descriptor caches: the client's (descriptors fetched
// to reach services, and the failures of their introduction points) and
// the directory's (descriptors stored as an onion-service directory).
// Main thread only.
//
// Not built yet: no descriptor is ever cached, so the cleaners find
// nothing.
#pragma once

#include <cstddef>
#include <ctime>

// Creates (frees) the caches (start-up, exit). Now: there are none.
void hs_cache_init(void);
void hs_cache_free_all(void);

// Drops the client's expired descriptors at NOW.
void hs_cache_clean_as_client(time_t now);
// Drops the directory's expired descriptors at NOW.
void hs_cache_clean_as_dir(time_t now);
// Forgets introduction-point failures that are old enough at NOW.
void hs_cache_client_intro_state_clean(time_t now);
// Bytes the descriptor caches hold. Now: 0.
size_t hs_cache_get_total_allocation(void);
// The most the descriptor caches may hold before the memory reclaim prunes
// them. Now: nothing is cached; 0.
size_t hs_cache_get_max_bytes(void);
// Prunes the least downloaded descriptors until at least MIN_REMOVE_BYTES
// are freed; the bytes freed. Now: 0.
size_t hs_cache_handle_oom(size_t min_remove_bytes);
