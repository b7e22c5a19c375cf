// Data-independent operations: their running time and memory access
// pattern do not depend on the bytes they examine, so comparing secrets
// (MACs, handshake values, keys, authenticating digests) leaks nothing
// through timing. Every comparison of secret bytes goes through here.
// Pure functions, any thread; a dimap_t belongs to its caller and has no lock.
#pragma once

#include <cstddef>
#include <cstdint>

// 1 when the N bytes at A and B are equal, else 0; examines all N bytes.
int vek_memeq(const void *a, const void *b, size_t n);
inline int vek_memneq(const void *a, const void *b, size_t n) {
  return !vek_memeq(a, b, n);
}
// <0, 0 or >0 in the lexicographic order of unsigned bytes.
int vek_memcmp(const void *a, const void *b, size_t n);
// 1 when all N bytes at P are zero, else 0; examines all N bytes.
int safe_mem_is_zero(const void *p, size_t n);

// When FLAG is true DEST receives the N bytes of SRC; otherwise DEST keeps
// its bytes. The same reads and writes happen either way.
void memcpy_if_true_timei(bool flag, void *dest, const void *src, size_t n);

// Index chosen by weight: ENTRIES are N_ENTRIES weights summing to TOTAL and
// RAND_VAL is in [0, TOTAL). Which entry wins is not revealed by timing.
// A wrong total or a value that selects nothing is fatal.
int select_array_member_cumulative_timei(const uint64_t *entries,
                                         int n_entries, uint64_t total,
                                         uint64_t rand_val);

// Map from 32-byte keys to non-null values whose lookups touch every entry
// and compare every key, whether or not and wherever a key matches. It
// serves a handful of keys (the relay's handshake keys). The map is a
// pointer to its first entry; null is the empty map.
struct dimap_t {
  dimap_t *next;
  uint8_t key[32];
  void *val;  // never null; owned by whoever frees the map
};

// Prepends KEY -> VAL. KEY must be absent and VAL non-null (fatal).
void dimap_add_entry(dimap_t **map, const uint8_t *key, void *val);
// The value stored under KEY, or DFLT.
void *dimap_search(const dimap_t *map, const uint8_t *key, void *dflt);
// Frees every entry, calling FREE_FN on each value when it is non-null.
void dimap_free_(dimap_t *map, void (*free_fn)(void *));
inline void dimap_free(dimap_t *&map, void (*free_fn)(void *)) {
  dimap_free_(map, free_fn);
  map = nullptr;
}
