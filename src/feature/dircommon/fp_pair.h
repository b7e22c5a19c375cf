// A hash map keyed by a pair of 20-byte digests (an authority's v3
// identity and one of its signing keys), in the manner of the digest maps.
// The map owns its entries, never the values. Main thread, or one owner.
#pragma once

#include <cstddef>

#include "lib/crypt_ops/crypto_digest.h"

struct fp_pair_t {
  char first[DIGEST_LEN];
  char second[DIGEST_LEN];
};

struct fp_pair_map_t;
struct fp_pair_map_entry_t;
// A walk position: NULL when done.
using fp_pair_map_iter_t = fp_pair_map_entry_t *;

fp_pair_map_t *fp_pair_map_new(void);
// Stores VAL (not NULL) under a copy of KEY; the value replaced, or NULL.
void *fp_pair_map_set(fp_pair_map_t *map, const fp_pair_t *key, void *val);
void *fp_pair_map_set_by_digests(fp_pair_map_t *map, const char *first,
                                 const char *second, void *val);
// The value under KEY, or NULL.
void *fp_pair_map_get(const fp_pair_map_t *map, const fp_pair_t *key);
void *fp_pair_map_get_by_digests(const fp_pair_map_t *map, const char *first,
                                 const char *second);
// Removes KEY's entry; its value, or NULL when absent.
void *fp_pair_map_remove(fp_pair_map_t *map, const fp_pair_t *key);
// Frees every entry (FREE_VAL on each value when given) and the map.
void fp_pair_map_free_(fp_pair_map_t *map, void (*free_val)(void *));
inline void fp_pair_map_free(fp_pair_map_t *&map, void (*free_val)(void *)) {
  fp_pair_map_free_(map, free_val);
  map = nullptr;
}
int fp_pair_map_isempty(const fp_pair_map_t *map);
int fp_pair_map_size(const fp_pair_map_t *map);

// Walks in table order. _next_rmv removes the current entry (its value
// stays the caller's) and moves on; _get copies the key and gives the
// value (either output may be NULL).
fp_pair_map_iter_t *fp_pair_map_iter_init(fp_pair_map_t *map);
fp_pair_map_iter_t *fp_pair_map_iter_next(fp_pair_map_t *map,
                                          fp_pair_map_iter_t *iter);
fp_pair_map_iter_t *fp_pair_map_iter_next_rmv(fp_pair_map_t *map,
                                              fp_pair_map_iter_t *iter);
void fp_pair_map_iter_get(fp_pair_map_iter_t *iter, fp_pair_t *key_out,
                          void **val_out);
int fp_pair_map_iter_done(fp_pair_map_iter_t *iter);

// Fatal when the table fails its self-check.
void fp_pair_map_assert_ok(const fp_pair_map_t *map);
