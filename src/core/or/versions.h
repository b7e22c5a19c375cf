// Software version strings and the protocol summaries of relays. Main
// thread only.
//
// Not built yet: no summary is computed or cached.
#pragma once

// Frees the cache of protocol summaries (exit). Now: nothing is cached.
void protover_summary_cache_free_all(void);
