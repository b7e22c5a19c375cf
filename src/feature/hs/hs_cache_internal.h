// The halves of the descriptor caches, set up and torn down together by
// hs_cache_init and hs_cache_free_all. Main thread only.
#pragma once

#include "lib/container/map.h"

void hs_cache_dir_init(void);
void hs_cache_dir_free_all(void);
// The client's descriptors and intro-point failure records.
void hs_cache_client_init(void);
void hs_cache_client_free_all(void);

// Walks MAP (may be null) and takes out every value for which TAKE(value)
// returns true; TAKE then owns (and frees) it.
template <class Take>
void hs_digest256map_take_if(digest256map_t *map, Take take) {
  if (!map)
    return;
  for (digest256map_iter_t *it = digest256map_iter_init(map);
       !digest256map_iter_done(it);) {
    const uint8_t *key;
    void *val;
    digest256map_iter_get(it, &key, &val);
    if (take(val))
      it = digest256map_iter_next_rmv(map, it);
    else
      it = digest256map_iter_next(map, it);
  }
}
