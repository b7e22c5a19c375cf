// A two-way map between short names (at most NAMEMAP_MAX_NAME_LEN
// characters) and dense small ids 0, 1, 2, ... in order of first
// registration. Ids never change and are never reused while the map lives.
// The map owns its entries and their name copies. A value-initialised
// namemap_t (`namemap_t map{};`) is an empty map that allocates on first
// use. Hashing uses the process-wide SipHash key (ext/siphash), which must
// be installed first.
//
// No lock: one thread at a time (the dispatcher's maps: the main thread).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/container/ht.h"

struct smartlist_t;
struct namemap_entry_t;

// Longest name a map accepts.
inline constexpr size_t NAMEMAP_MAX_NAME_LEN = 128;
// Returned for a missing or refused name; never handed out as an id.
inline constexpr unsigned NAMEMAP_ERR = UINT32_MAX;

struct namemap_t {
  ht_head<namemap_entry_t> head;  // the entries by name
  smartlist_t *names = nullptr;   // owned; entries by id; NULL until used
};

// Makes MAP empty (its previous contents must have been cleared).
void namemap_init(namemap_t *map);
// The id of NAME, created on first use; NAMEMAP_ERR for an over-long name.
unsigned namemap_get_or_create_id(namemap_t *map, const char *name);
// The id of NAME; NAMEMAP_ERR when absent or over-long.
unsigned namemap_get_id(const namemap_t *map, const char *name);
// The name of ID, or NULL for an unknown id; borrowed from the map.
const char *namemap_get_name(const namemap_t *map, unsigned id);
// The name of ID, or "{ID}" for an unknown id in one static buffer that the
// next call overwrites. For log messages on the main thread.
const char *namemap_fmt_name(const namemap_t *map, unsigned id);
// Number of names.
size_t namemap_get_size(const namemap_t *map);
// Frees everything the map holds and leaves it empty; accepts NULL.
void namemap_clear(namemap_t *map);
