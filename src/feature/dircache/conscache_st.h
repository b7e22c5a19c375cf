// The consensus cache records, for the cache's own code and its tests.
#pragma once

#include <cstdint>
#include <ctime>

#include "feature/dircache/conscache.h"

struct config_line_t;
struct smartlist_t;
struct storage_dir_t;
struct vek_mmap_t;

inline constexpr uint32_t CCE_MAGIC = 0x17162253;

struct consensus_cache_t {
  storage_dir_t *dir;     // owned
  smartlist_t *entries;   // of consensus_cache_entry_t, each referenced
  unsigned max_entries;
};

struct consensus_cache_entry_t {
  uint32_t magic;
  handle_head_t<consensus_cache_entry_t> *handle_head;  // may be null
  int refcnt;  // the cache's list holds one while in_cache is set
  unsigned can_remove : 1;
  unsigned release_aggressively : 1;
  char *fname;              // owned
  config_line_t *labels;    // owned
  consensus_cache_t *in_cache;  // null once detached
  // Since when only the cache holds this mapped entry; TIME_MAX while in
  // use or unmapped.
  time_t unused_since;
  vek_mmap_t *map;          // owned; null while unmapped
  const uint8_t *body;      // inside map
  size_t bodylen;
};
