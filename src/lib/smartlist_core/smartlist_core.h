// smartlist_t: the one list type of the daemon, a growable array of untyped
// pointers. The list never owns its elements (only the operations that say
// so free them). NULL may be stored like any other pointer.
//
// The core operations here are used by the logger and the error code
// themselves, so violated preconditions (a NULL list, an index out of range,
// a size beyond INT_MAX) end the process through the raw assertion, never
// through the log. Out of memory is fatal; nothing here fails recoverably.
//
// A list has no lock: a list shared between threads is protected by its
// owner's lock.
#pragma once

#include <cstddef>

#include "lib/err/vekerr.h"

struct smartlist_t {
  // Element slots; slots num_used .. capacity-1 always hold NULL.
  void **list;
  int num_used;  // elements in use, at the front of list
  int capacity;  // allocated slots, at most MAX_CAPACITY
};

// The most slots a list may have.
inline constexpr int SMARTLIST_MAX_CAPACITY = 2147483647;

// A new empty list with room for 16 elements. Free with smartlist_free.
smartlist_t *smartlist_new(void);
// Frees the slots and the list, never the elements. Accepts NULL.
void smartlist_free_(smartlist_t *sl);
inline void smartlist_free(smartlist_t *&sl) {
  smartlist_free_(sl);
  sl = nullptr;
}
// Frees every element with vek_free (strings or other blocks that own
// nothing), then the list, and nulls SL. Accepts NULL.
void smartlist_free_all_(smartlist_t *sl);
inline void smartlist_free_all(smartlist_t *&sl) {
  smartlist_free_all_(sl);
  sl = nullptr;
}

// Empties the list (the slots become NULL); capacity is kept.
void smartlist_clear(smartlist_t *sl);
// Makes room for N elements; when the list is shorter than N, it is
// extended to length N with NULL elements.
void smartlist_grow(smartlist_t *sl, size_t n);
// Appends ELEMENT.
void smartlist_add(smartlist_t *sl, void *element);
// Appends every element of S2 in order.
void smartlist_add_all(smartlist_t *sl, const smartlist_t *s2);
// Appends a new copy of STRING (the list's user frees it).
void smartlist_add_strdup(smartlist_t *sl, const char *string);
// Removes every element identical to ELEMENT; the last element fills each
// hole, so order is not kept. A NULL ELEMENT does nothing.
void smartlist_remove(smartlist_t *sl, const void *element);
// The same, keeping the order of the remaining elements.
void smartlist_remove_keeporder(smartlist_t *sl, const void *element);
// Removes and returns the last element; NULL when the list is empty.
void *smartlist_pop_last(smartlist_t *sl);
// 1 when some element is identical to ELEMENT, else 0.
int smartlist_contains(const smartlist_t *sl, const void *element);
// Removes slot IDX; the last element moves into it.
void smartlist_del(smartlist_t *sl, int idx);
// Removes slot IDX; later elements shift down by one.
void smartlist_del_keeporder(smartlist_t *sl, int idx);
// Inserts VAL at IDX (0..length); later elements shift up by one.
void smartlist_insert(smartlist_t *sl, int idx, void *val);

// Number of elements.
inline int smartlist_len(const smartlist_t *sl) {
  raw_assert(sl);
  return sl->num_used;
}
// The element in slot IDX (0 <= IDX < length).
inline void *smartlist_get(const smartlist_t *sl, int idx) {
  raw_assert(sl);
  raw_assert(idx >= 0);
  raw_assert(idx < sl->num_used);
  return sl->list[idx];
}
// Stores VAL into slot IDX (0 <= IDX < length).
inline void smartlist_set(smartlist_t *sl, int idx, void *val) {
  raw_assert(sl);
  raw_assert(idx >= 0);
  raw_assert(idx < sl->num_used);
  sl->list[idx] = val;
}
