// Inside the maps of map.h: the entry records and the hash-table instances,
// visible to map.cc and to tests that inspect the table.
#pragma once

#include "lib/container/ht.h"
#include "lib/container/map.h"

struct strmap_entry_t {
  ht_entry<strmap_entry_t> node;
  void *val;  // borrowed; never NULL
  char *key;  // owned copy; freed with the entry
};

struct digestmap_entry_t {
  ht_entry<digestmap_entry_t> node;
  void *val;  // borrowed; never NULL
  char key[DIGESTMAP_KEY_LEN];
};

struct digest256map_entry_t {
  ht_entry<digest256map_entry_t> node;
  void *val;  // borrowed; never NULL
  uint8_t key[DIGEST256MAP_KEY_LEN];
};

// Hashes: the low 32 bits of siphash24g over the key bytes.
uint32_t strmap_entry_hash(const strmap_entry_t *e);
uint32_t digestmap_entry_hash(const digestmap_entry_t *e);
uint32_t digest256map_entry_hash(const digest256map_entry_t *e);
bool strmap_entries_eq(const strmap_entry_t *a, const strmap_entry_t *b);
bool digestmap_entries_eq(const digestmap_entry_t *a,
                          const digestmap_entry_t *b);
bool digest256map_entries_eq(const digest256map_entry_t *a,
                             const digest256map_entry_t *b);

using strmap_impl = ht_impl<strmap_entry_t, &strmap_entry_t::node,
                            strmap_entry_hash, strmap_entries_eq>;
using digestmap_impl = ht_impl<digestmap_entry_t, &digestmap_entry_t::node,
                               digestmap_entry_hash, digestmap_entries_eq>;
using digest256map_impl =
    ht_impl<digest256map_entry_t, &digest256map_entry_t::node,
            digest256map_entry_hash, digest256map_entries_eq>;

struct strmap_t {
  ht_head<strmap_entry_t> head;
};
struct digestmap_t {
  ht_head<digestmap_entry_t> head;
};
struct digest256map_t {
  ht_head<digest256map_entry_t> head;
};
