// The microdescriptor cache. Main thread only.
//
// Not built yet: nothing is cached.
#pragma once

// Frees the cache (exit). Now: nothing.
void microdesc_free_all(void);
