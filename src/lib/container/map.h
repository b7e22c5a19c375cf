// Hash maps from keys to untyped pointer values, keyed by SipHash under the
// process-wide key (ext/siphash), so the key must be installed before the
// first map operation:
//   strmap_t       NUL-terminated string keys (copied on insertion),
//   digestmap_t    20-byte keys (DIGESTMAP_KEY_LEN),
//   digest256map_t 32-byte keys (DIGEST256MAP_KEY_LEN).
// A map owns its entries and key copies, never its values. NULL values
// cannot be stored: NULL means "absent". Digest keys are compared with every
// byte examined. A NULL map, key or value where one is required is a fatal
// assertion.
//
// Iteration: an iterator points at the link of the current entry; NULL
// (xxx_iter_done) ends the walk. Only xxx_iter_next_rmv may change the map
// during a walk.
//
//   for (strmap_iter_t *it = strmap_iter_init(m); !strmap_iter_done(it);) {
//     const char *k; void *v;
//     strmap_iter_get(it, &k, &v);
//     it = unwanted(v) ? strmap_iter_next_rmv(m, it) : strmap_iter_next(m, it);
//   }
//
// No lock: the map's owner serialises its use (usually the main thread).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t DIGESTMAP_KEY_LEN = 20;
inline constexpr size_t DIGEST256MAP_KEY_LEN = 32;

struct strmap_t;
struct digestmap_t;
struct digest256map_t;
struct strmap_entry_t;
struct digestmap_entry_t;
struct digest256map_entry_t;
using strmap_iter_t = strmap_entry_t *;
using digestmap_iter_t = digestmap_entry_t *;
using digest256map_iter_t = digest256map_entry_t *;

// String maps.
strmap_t *strmap_new(void);
// Stores VAL under KEY; returns the previous value or NULL.
void *strmap_set(strmap_t *map, const char *key, void *val);
void *strmap_get(const strmap_t *map, const char *key);
// Removes KEY; returns its value or NULL.
void *strmap_remove(strmap_t *map, const char *key);
// The same with KEY lower-cased in ASCII (strmap_set_lc stores it so).
void *strmap_set_lc(strmap_t *map, const char *key, void *val);
void *strmap_get_lc(const strmap_t *map, const char *key);
void *strmap_remove_lc(strmap_t *map, const char *key);
int strmap_size(const strmap_t *map);
int strmap_isempty(const strmap_t *map);
// Fatal assertion unless the map's table is consistent.
void strmap_assert_ok(const strmap_t *map);
// Frees MAP (NULL is fine) and its entries, calling FREE_VAL (if not NULL)
// on every value.
void strmap_free_(strmap_t *map, void (*free_val)(void *));
inline void strmap_free(strmap_t *&map, void (*free_val)(void *)) {
  strmap_free_(map, free_val);
  map = nullptr;
}
strmap_iter_t *strmap_iter_init(strmap_t *map);
strmap_iter_t *strmap_iter_next(strmap_t *map, strmap_iter_t *iter);
// Removes the current entry (not its value) and advances.
strmap_iter_t *strmap_iter_next_rmv(strmap_t *map, strmap_iter_t *iter);
// The current key (owned by the map) and value.
void strmap_iter_get(strmap_iter_t *iter, const char **keyp, void **valp);
int strmap_iter_done(strmap_iter_t *iter);

// Maps with 20-byte keys; the same contracts.
digestmap_t *digestmap_new(void);
void *digestmap_set(digestmap_t *map, const char *key, void *val);
void *digestmap_get(const digestmap_t *map, const char *key);
void *digestmap_remove(digestmap_t *map, const char *key);
int digestmap_size(const digestmap_t *map);
int digestmap_isempty(const digestmap_t *map);
void digestmap_assert_ok(const digestmap_t *map);
void digestmap_free_(digestmap_t *map, void (*free_val)(void *));
inline void digestmap_free(digestmap_t *&map, void (*free_val)(void *)) {
  digestmap_free_(map, free_val);
  map = nullptr;
}
digestmap_iter_t *digestmap_iter_init(digestmap_t *map);
digestmap_iter_t *digestmap_iter_next(digestmap_t *map, digestmap_iter_t *iter);
digestmap_iter_t *digestmap_iter_next_rmv(digestmap_t *map,
                                          digestmap_iter_t *iter);
// *keyp points at the key bytes inside the entry.
void digestmap_iter_get(digestmap_iter_t *iter, const char **keyp,
                        void **valp);
int digestmap_iter_done(digestmap_iter_t *iter);

// Maps with 32-byte keys; the same contracts.
digest256map_t *digest256map_new(void);
void *digest256map_set(digest256map_t *map, const uint8_t *key, void *val);
void *digest256map_get(const digest256map_t *map, const uint8_t *key);
void *digest256map_remove(digest256map_t *map, const uint8_t *key);
int digest256map_size(const digest256map_t *map);
int digest256map_isempty(const digest256map_t *map);
void digest256map_assert_ok(const digest256map_t *map);
void digest256map_free_(digest256map_t *map, void (*free_val)(void *));
inline void digest256map_free(digest256map_t *&map,
                              void (*free_val)(void *)) {
  digest256map_free_(map, free_val);
  map = nullptr;
}
digest256map_iter_t *digest256map_iter_init(digest256map_t *map);
digest256map_iter_t *digest256map_iter_next(digest256map_t *map,
                                            digest256map_iter_t *iter);
digest256map_iter_t *digest256map_iter_next_rmv(digest256map_t *map,
                                                digest256map_iter_t *iter);
void digest256map_iter_get(digest256map_iter_t *iter, const uint8_t **keyp,
                           void **valp);
int digest256map_iter_done(digest256map_iter_t *iter);
