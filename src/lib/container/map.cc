/*
 * One set of templates implements all three map kinds; the policy passed as K supplies what
 * differs: how to probe for, store, free and read back a key, and which table instance to use. A
 * call puts the caller's key into a stack probe, the table hashes and compares that probe, and the
 * call then works on the entry it finds. map_set allocates entries, and free_entry releases them
 * once the table has unlinked them. A macro turns the templates into the public functions, which
 * the lower-casing variants wrap.
 */
#include "lib/container/map.h"

#include <cstring>
#include <new>

#include "ext/siphash/siphash.h"
#include "lib/container/map_internal.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

// The terminating NUL is not hashed, so an empty string hashes zero bytes and is still a usable
// key. Keeping 32 of the 64 bits can only add collisions, which the equality function resolves.
uint32_t strmap_entry_hash(const strmap_entry_t *e) {
  return uint32_t(siphash24g(e->key, strlen(e->key)));
}
// Here key is an array member, not a pointer, so sizeof yields all 20 bytes; a zero byte inside a
// digest counts like any other.
uint32_t digestmap_entry_hash(const digestmap_entry_t *e) {
  return uint32_t(siphash24g(e->key, sizeof(e->key)));
}
uint32_t digest256map_entry_hash(const digest256map_entry_t *e) {
  return uint32_t(siphash24g(e->key, sizeof(e->key)));
}
bool strmap_entries_eq(const strmap_entry_t *a, const strmap_entry_t *b) {
  return strcmp(a->key, b->key) == 0;
}
bool digestmap_entries_eq(const digestmap_entry_t *a,
                          const digestmap_entry_t *b) {
  return vek_memeq(a->key, b->key, sizeof(a->key));
}
bool digest256map_entries_eq(const digest256map_entry_t *a,
                             const digest256map_entry_t *b) {
  return vek_memeq(a->key, b->key, sizeof(a->key));
}

namespace {

// Key handling of the string maps: entries own a copy of the key.
struct str_keys {
  using map_t = strmap_t;
  using entry_t = strmap_entry_t;
  using key_t = const char *;
  using impl = strmap_impl;
  // The probe borrows KEY, so a lookup makes no copy. It must never reach free_key, which would
  // free the caller's string.
  static entry_t probe(key_t key) {
    entry_t e{};
    e.key = const_cast<char *>(key);  // only read through the probe
    return e;
  }
  static void store_key(entry_t *e, key_t key) { e->key = vek_strdup(key); }
  static void free_key(entry_t *e) { vek_free(e->key); }
  static key_t key_of(const entry_t *e) { return e->key; }
};

// Key handling of the digest maps: the key bytes live in the entry.
template <typename Map, typename Entry, typename Key, typename Impl>
struct digest_keys {
  using map_t = Map;
  using entry_t = Entry;
  using key_t = const Key *;
  using impl = Impl;
  // Copies the full key length whatever KEY holds, so the caller must supply 20 or 32 readable
  // bytes; a shorter string would be read past its end.
  static entry_t probe(key_t key) {
    entry_t e{};
    memcpy(e.key, key, sizeof(e.key));
    return e;
  }
  static void store_key(entry_t *e, key_t key) {
    memcpy(e->key, key, sizeof(e->key));
  }
  // The bytes go with the entry; this empty function lets free_entry serve both key policies.
  static void free_key(entry_t *) {}
  static key_t key_of(const entry_t *e) { return e->key; }
};
using digest_keys20 =
    digest_keys<digestmap_t, digestmap_entry_t, char, digestmap_impl>;
using digest_keys32 = digest_keys<digest256map_t, digest256map_entry_t,
                                  uint8_t, digest256map_impl>;

// E must already be unlinked, or its bucket would still point at freed memory. The key goes first
// because its pointer is read from the entry.
template <typename K>
void free_entry(typename K::entry_t *e) {
  K::free_key(e);
  vek_free(e);
}

template <typename K>
typename K::map_t *map_new() {
  // Constructing in place runs the head's initialisers. Zeroed memory would not do: hth_prime_slot
  // must start at -1 so that the first growth steps to slot 0 and makes 53 buckets.
  return new (vek_malloc(sizeof(typename K::map_t))) typename K::map_t{};
}

// The table makes room before it searches. With 53 buckets the limit is 31 (53 * 0.6, rounded
// down), so a call that finds 31 entries first rebuilds to 97 buckets, even if KEY is already
// present. Replacing a value during a walk can therefore invalidate the iterator.
template <typename K>
void *map_set(typename K::map_t *map, typename K::key_t key, void *val) {
  vek_assert(map);
  vek_assert(key);
  vek_assert(val);
  const typename K::entry_t search = K::probe(key);
  bool created = false;
  // The callback runs only when no equal entry exists. The table caches the probe's hash in the
  // new entry, so the key stored here must equal the probed one.
  auto *e = K::impl::find_or_insert(&map->head, &search, [&] {
    created = true;
    auto *n = vek_new_zero<typename K::entry_t>();
    K::store_key(n, key);
    n->val = val;
    return n;
  });
  // Without this flag a fresh entry would look like an existing one, and VAL itself would be
  // returned as the previous value.
  if (created)
    return nullptr;
  void *old = e->val;
  e->val = val;
  return old;
}

template <typename K>
void *map_get(const typename K::map_t *map, typename K::key_t key) {
  vek_assert(map);
  vek_assert(key);
  const typename K::entry_t search = K::probe(key);
  const auto *e = K::impl::find(&map->head, &search);
  return e ? e->val : nullptr;
}

template <typename K>
void *map_remove(typename K::map_t *map, typename K::key_t key) {
  vek_assert(map);
  vek_assert(key);
  const typename K::entry_t search = K::probe(key);
  // KEY is last read here, so it may be the pointer that iter_get returned; that pointer dangles
  // once the entry is freed below.
  auto *e = K::impl::remove(&map->head, &search);
  if (!e)
    return nullptr;
  void *val = e->val;
  free_entry<K>(e);
  return val;
}

template <typename K>
void map_assert_ok(const typename K::map_t *map) {
  vek_assert(!K::impl::HT_REP_IS_BAD_(&map->head));
}

template <typename K>
void map_free(typename K::map_t *map, void (*free_val)(void *)) {
  if (!map)
    return;
  auto **it = K::impl::start(&map->head);
  while (it) {
    auto *e = *it;
    // Advance before freeing: next_rmv reads the entry's link and cached hash to find the next
    // position.
    it = K::impl::next_rmv(&map->head, it);
    if (free_val)
      free_val(e->val);
    free_entry<K>(e);
  }
  vek_assert(map->head.hth_n_entries == 0);
  K::impl::HT_CLEAR(&map->head);
  vek_free(map);
}

// An empty map has zero buckets, so the result is NULL at once. The order is that of the buckets
// and changes when the table grows.
template <typename K>
typename K::entry_t **map_iter_init(typename K::map_t *map) {
  vek_assert(map);
  return K::impl::start(&map->head);
}

// ITER may be the address of the link inside the preceding entry, so freeing that entry by another
// route leaves it dangling. At the end of a chain the cached hash gives the bucket to resume from:
// hash 107 with 53 buckets is bucket 2 - 1 = 1, so the scan goes on at 2.
template <typename K>
typename K::entry_t **map_iter_next(typename K::map_t *map,
                                    typename K::entry_t **iter) {
  vek_assert(map);
  vek_assert(iter);
  return K::impl::next(&map->head, iter);
}

template <typename K>
typename K::entry_t **map_iter_next_rmv(typename K::map_t *map,
                                        typename K::entry_t **iter) {
  vek_assert(map);
  vek_assert(iter);
  vek_assert(*iter);
  // Saved first because next_rmv overwrites *iter with the following entry; the returned iterator
  // is often this same address. A caller that needs the value must fetch it before this call.
  auto *removed = *iter;
  iter = K::impl::next_rmv(&map->head, iter);
  free_entry<K>(removed);
  return iter;
}

template <typename K>
void map_iter_get(typename K::entry_t **iter, typename K::key_t *keyp,
                  void **valp) {
  vek_assert(iter);
  vek_assert(*iter);
  vek_assert(keyp);
  vek_assert(valp);
  *keyp = K::key_of(*iter);
  *valp = (*iter)->val;
}

// Runs FN with a lower-cased copy of KEY.
template <typename Fn>
void *with_lower_key(const char *key, Fn fn) {
  vek_assert(key);
  // The copy lives only for the call. That suffices for insertion too, since store_key duplicates
  // it again.
  char *lc = vek_strdup(key);
  vek_strlower(lc);
  void *r = fn(lc);
  vek_free(lc);
  return r;
}

}  // namespace

// The public functions: one thin forwarder per map kind.
#define VEK_MAP_FUNCTIONS(prefix, K)                                        \
  prefix##_t *prefix##_new(void) { return map_new<K>(); }                   \
  void *prefix##_set(prefix##_t *map, K::key_t key, void *val) {            \
    return map_set<K>(map, key, val);                                       \
  }                                                                         \
  void *prefix##_get(const prefix##_t *map, K::key_t key) {                 \
    return map_get<K>(map, key);                                            \
  }                                                                         \
  void *prefix##_remove(prefix##_t *map, K::key_t key) {                    \
    return map_remove<K>(map, key);                                         \
  }                                                                         \
  int prefix##_size(const prefix##_t *map) {                                \
    return int(map->head.hth_n_entries);                                    \
  }                                                                         \
  int prefix##_isempty(const prefix##_t *map) {                             \
    return map->head.hth_n_entries == 0;                                    \
  }                                                                         \
  void prefix##_assert_ok(const prefix##_t *map) { map_assert_ok<K>(map); } \
  void prefix##_free_(prefix##_t *map, void (*free_val)(void *)) {          \
    map_free<K>(map, free_val);                                             \
  }                                                                         \
  prefix##_iter_t *prefix##_iter_init(prefix##_t *map) {                    \
    return map_iter_init<K>(map);                                           \
  }                                                                         \
  prefix##_iter_t *prefix##_iter_next(prefix##_t *map,                      \
                                      prefix##_iter_t *iter) {              \
    return map_iter_next<K>(map, iter);                                     \
  }                                                                         \
  prefix##_iter_t *prefix##_iter_next_rmv(prefix##_t *map,                  \
                                          prefix##_iter_t *iter) {          \
    return map_iter_next_rmv<K>(map, iter);                                 \
  }                                                                         \
  void prefix##_iter_get(prefix##_iter_t *iter, K::key_t *keyp,             \
                         void **valp) {                                     \
    map_iter_get<K>(iter, keyp, valp);                                      \
  }                                                                         \
  int prefix##_iter_done(prefix##_iter_t *iter) { return iter == nullptr; }

VEK_MAP_FUNCTIONS(strmap, str_keys)
VEK_MAP_FUNCTIONS(digestmap, digest_keys20)
VEK_MAP_FUNCTIONS(digest256map, digest_keys32)

void *strmap_set_lc(strmap_t *map, const char *key, void *val) {
  return with_lower_key(key, [&](const char *lc) {
    return strmap_set(map, lc, val);
  });
}

// Finds only keys stored in lower case: "Foo" and "FOO" both look up "foo", while an entry added
// as "Foo" through strmap_set is missed.
void *strmap_get_lc(const strmap_t *map, const char *key) {
  return with_lower_key(key,
                        [&](const char *lc) { return strmap_get(map, lc); });
}

void *strmap_remove_lc(strmap_t *map, const char *key) {
  return with_lower_key(key,
                        [&](const char *lc) { return strmap_remove(map, lc); });
}
