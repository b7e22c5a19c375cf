// No descriptor is cached yet: the cleaners find nothing.
#include "feature/hs/hs_cache.h"

void hs_cache_init(void) {}

void hs_cache_free_all(void) {}

void hs_cache_clean_as_client(time_t) {}

void hs_cache_clean_as_dir(time_t) {}

void hs_cache_client_intro_state_clean(time_t) {}

size_t hs_cache_get_total_allocation(void) { return 0; }

size_t hs_cache_get_max_bytes(void) { return 0; }

size_t hs_cache_handle_oom(size_t) { return 0; }
