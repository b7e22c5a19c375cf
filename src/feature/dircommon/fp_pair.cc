/*
 * Implements the pair map as an intrusive hash table whose entries each hold a copied 40-byte key
 * and a borrowed value pointer. Lookups build a throwaway entry carrying only the key and let the
 * table compare it with the stored ones. The variants taking two digests pack them into a pair and
 * call the plain ones. Iterators are addresses of the table's link slots, not of entries, which is
 * what allows removal during a walk.
 */
#include "feature/dircommon/fp_pair.h"

#include <cstring>

#include "ext/siphash/siphash.h"
#include "lib/container/ht.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

// The table link lives inside the entry, so one allocation holds link, key and value pointer.
struct fp_pair_map_entry_t {
  ht_entry<fp_pair_map_entry_t> node;
  void *val;  // borrowed; never NULL
  fp_pair_t key;
};

namespace {

// Keeps the low 32 bits of the 64-bit hash. Collisions are harmless because entries_eq compares
// the full key.
uint32_t entry_hash(const fp_pair_map_entry_t *e) {
  return uint32_t(siphash24g(&e->key, sizeof(e->key)));
}
bool entries_eq(const fp_pair_map_entry_t *a, const fp_pair_map_entry_t *b) {
  return memcmp(&a->key, &b->key, sizeof(a->key)) == 0;
}

}  // namespace

using fp_pair_map_impl = ht_impl<fp_pair_map_entry_t,
                                 &fp_pair_map_entry_t::node, entry_hash,
                                 entries_eq>;

struct fp_pair_map_t {
  ht_head<fp_pair_map_entry_t> head;
};

namespace {

// The link and value stay zero; hashing and comparison read only the key, so the result serves for
// lookups but is never inserted.
fp_pair_map_entry_t probe_of(const fp_pair_t *key) {
  fp_pair_map_entry_t probe{};
  memcpy(&probe.key, key, sizeof(probe.key));
  return probe;
}

// Copies exactly 20 raw bytes from each argument; these are binary digests, not strings, and may
// contain zero bytes.
fp_pair_t pair_of(const char *first, const char *second) {
  vek_assert(first);
  vek_assert(second);
  fp_pair_t key;
  memcpy(key.first, first, DIGEST_LEN);
  memcpy(key.second, second, DIGEST_LEN);
  return key;
}

}  // namespace

fp_pair_map_t *fp_pair_map_new(void) {
  return new (vek_malloc_zero(sizeof(fp_pair_map_t))) fp_pair_map_t{};
}

void *fp_pair_map_set(fp_pair_map_t *map, const fp_pair_t *key, void *val) {
  vek_assert(map);
  vek_assert(key);
  // Refusing null values keeps the results unambiguous: a null from get, set or remove can only
  // mean that the key had no entry.
  vek_assert(val);
  const fp_pair_map_entry_t probe = probe_of(key);
  fp_pair_map_entry_t *e = fp_pair_map_impl::find(&map->head, &probe);
  // An existing entry is reused, so neither the key nor the entry count changes. The old value
  // goes back to the caller, who must release it if it was owned.
  if (e) {
    void *old = e->val;
    e->val = val;
    return old;
  }
  e = static_cast<fp_pair_map_entry_t *>(
      vek_malloc_zero(sizeof(fp_pair_map_entry_t)));
  memcpy(&e->key, key, sizeof(e->key));
  e->val = val;
  fp_pair_map_impl::insert(&map->head, e);
  return nullptr;
}

void *fp_pair_map_set_by_digests(fp_pair_map_t *map, const char *first,
                                 const char *second, void *val) {
  const fp_pair_t key = pair_of(first, second);
  return fp_pair_map_set(map, &key, val);
}

void *fp_pair_map_get(const fp_pair_map_t *map, const fp_pair_t *key) {
  vek_assert(map);
  vek_assert(key);
  const fp_pair_map_entry_t probe = probe_of(key);
  const fp_pair_map_entry_t *e = fp_pair_map_impl::find(&map->head, &probe);
  return e ? e->val : nullptr;
}

void *fp_pair_map_get_by_digests(const fp_pair_map_t *map, const char *first,
                                 const char *second) {
  const fp_pair_t key = pair_of(first, second);
  return fp_pair_map_get(map, &key);
}

void *fp_pair_map_remove(fp_pair_map_t *map, const fp_pair_t *key) {
  vek_assert(map);
  vek_assert(key);
  const fp_pair_map_entry_t probe = probe_of(key);
  fp_pair_map_entry_t *e = fp_pair_map_impl::remove(&map->head, &probe);
  if (!e)
    return nullptr;
  // The value has to be read before its entry is freed.
  void *val = e->val;
  vek_free(e);
  return val;
}

void fp_pair_map_free_(fp_pair_map_t *map, void (*free_val)(void *)) {
  if (!map)
    return;
  for (fp_pair_map_entry_t **p = fp_pair_map_impl::start(&map->head); p;) {
    // The entry is saved first because next_rmv unlinks it from the slot p points at; afterwards
    // the slot no longer leads to it.
    fp_pair_map_entry_t *e = *p;
    p = fp_pair_map_impl::next_rmv(&map->head, p);
    if (free_val)
      free_val(e->val);
    vek_free(e);
  }
  // Confirms that the walk unlinked every entry before the table and the map are released.
  vek_assert(fp_pair_map_isempty(map));
  fp_pair_map_impl::HT_CLEAR(&map->head);
  vek_free(map);
}

int fp_pair_map_isempty(const fp_pair_map_t *map) {
  vek_assert(map);
  return map->head.hth_n_entries == 0;
}

int fp_pair_map_size(const fp_pair_map_t *map) {
  vek_assert(map);
  return int(map->head.hth_n_entries);
}

// Gives null for an empty map, which fp_pair_map_iter_done reports as finished at once.
fp_pair_map_iter_t *fp_pair_map_iter_init(fp_pair_map_t *map) {
  vek_assert(map);
  return fp_pair_map_impl::start(&map->head);
}

fp_pair_map_iter_t *fp_pair_map_iter_next(fp_pair_map_t *map,
                                          fp_pair_map_iter_t *iter) {
  vek_assert(map);
  vek_assert(iter);
  vek_assert(*iter);
  return fp_pair_map_impl::next(&map->head, iter);
}

fp_pair_map_iter_t *fp_pair_map_iter_next_rmv(fp_pair_map_t *map,
                                              fp_pair_map_iter_t *iter) {
  vek_assert(map);
  vek_assert(iter);
  vek_assert(*iter);
  // Taken before the removal, since the slot behind iter is rewritten by it. The caller must
  // continue with the returned position and fetch the value beforehand if it is still needed.
  fp_pair_map_entry_t *e = *iter;
  fp_pair_map_iter_t *next = fp_pair_map_impl::next_rmv(&map->head, iter);
  vek_free(e);
  return next;
}

void fp_pair_map_iter_get(fp_pair_map_iter_t *iter, fp_pair_t *key_out,
                          void **val_out) {
  vek_assert(iter);
  vek_assert(*iter);
  if (key_out)
    memcpy(key_out, &(*iter)->key, sizeof(*key_out));
  if (val_out)
    *val_out = (*iter)->val;
}

int fp_pair_map_iter_done(fp_pair_map_iter_t *iter) { return iter == nullptr; }

// Checks the table's internal structure only; the values are not examined.
void fp_pair_map_assert_ok(const fp_pair_map_t *map) {
  vek_assert(!fp_pair_map_impl::HT_REP_IS_BAD_(&map->head));
}
