// The core list operations. Precondition faults are raw assertions because
// the logger itself keeps its queues in lists.
#include "lib/smartlist_core/smartlist_core.h"

#include <climits>
#include <cstring>

#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Must not be zero: growth works by doubling, and doubling zero would never end.
constexpr int SMARTLIST_DEFAULT_CAPACITY = 16;

// Ensures room for SIZE elements: doubles the capacity until it suffices
// (or jumps to the maximum), zero-filling the new slots.
void smartlist_ensure_capacity(smartlist_t *sl, size_t size) {
  raw_assert(size <= static_cast<size_t>(SMARTLIST_MAX_CAPACITY));
  if (size <= static_cast<size_t>(sl->capacity))
    return;
  int higher = sl->capacity;
  // Above half the maximum the capacity jumps straight there, so doubling cannot overflow. Below
  // that, a capacity of 16 asked to hold 40 goes to 32 and then 64.
  if (size > static_cast<size_t>(SMARTLIST_MAX_CAPACITY / 2)) {
    higher = SMARTLIST_MAX_CAPACITY;
  } else {
    while (static_cast<size_t>(higher) < size)
      higher *= 2;
  }
  sl->list = static_cast<void **>(
      vek_reallocarray(sl->list, sizeof(void *), static_cast<size_t>(higher)));
  // Slots past num_used are kept null; smartlist_grow relies on this when it exposes them.
  memset(sl->list + sl->capacity, 0,
         sizeof(void *) * static_cast<size_t>(higher - sl->capacity));
  sl->capacity = higher;
}

}  // namespace

smartlist_t *smartlist_new(void) {
  auto *sl = vek_new_zero<smartlist_t>();
  sl->capacity = SMARTLIST_DEFAULT_CAPACITY;
  sl->list = static_cast<void **>(
      vek_calloc(sizeof(void *), SMARTLIST_DEFAULT_CAPACITY));
  return sl;
}

void smartlist_free_(smartlist_t *sl) {
  if (!sl)
    return;
  // Only the array and the header go; the elements remain the caller's.
  vek_free(sl->list);
  vek_free(sl);
}

void smartlist_free_all_(smartlist_t *sl) {
  if (!sl)
    return;
  // Suits only elements that came from the matching allocator and appear once in the list.
  for (int i = 0; i < sl->num_used; ++i)
    vek_free_(sl->list[i]);
  smartlist_free_(sl);
}

void smartlist_clear(smartlist_t *sl) {
  raw_assert(sl);
  // Capacity is kept for reuse and the elements are not freed.
  memset(sl->list, 0, sizeof(void *) * static_cast<size_t>(sl->num_used));
  sl->num_used = 0;
}

void smartlist_grow(smartlist_t *sl, size_t n) {
  raw_assert(sl);
  smartlist_ensure_capacity(sl, n);
  // Never shrinks: with 3 elements, n = 5 adds two null ones, while n = 2 changes nothing.
  if (n > static_cast<size_t>(sl->num_used))
    sl->num_used = static_cast<int>(n);
}

void smartlist_add(smartlist_t *sl, void *element) {
  raw_assert(sl);
  smartlist_ensure_capacity(sl, static_cast<size_t>(sl->num_used) + 1);
  sl->list[sl->num_used++] = element;
}

void smartlist_add_all(smartlist_t *sl, const smartlist_t *s2) {
  raw_assert(sl);
  raw_assert(s2);
  size_t new_size = static_cast<size_t>(sl->num_used) +
                    static_cast<size_t>(s2->num_used);
  raw_assert(new_size >= static_cast<size_t>(sl->num_used));
  // Growing may move the array, so s2->list is read only afterwards. This makes appending a list
  // to itself work: 3 elements are copied from slots 0-2 to slots 3-5.
  smartlist_ensure_capacity(sl, new_size);
  if (s2->num_used)
    memcpy(sl->list + sl->num_used, s2->list,
           static_cast<size_t>(s2->num_used) * sizeof(void *));
  sl->num_used = static_cast<int>(new_size);
}

void smartlist_add_strdup(smartlist_t *sl, const char *string) {
  raw_assert(string);
  // The list holds a fresh heap copy, which has to be freed with the elements, as
  // smartlist_free_all_ does.
  smartlist_add(sl, vek_strdup(string));
}

void smartlist_remove(smartlist_t *sl, const void *element) {
  raw_assert(sl);
  if (element == nullptr)
    return;
  // Elements match by address, not by content.
  smartlist_del_if<void>(sl, [element](void *e) { return e == element; });
}

void smartlist_remove_keeporder(smartlist_t *sl, const void *element) {
  raw_assert(sl);
  if (element == nullptr)
    return;
  smartlist_del_keeporder_if<void>(sl,
                                   [element](void *e) { return e == element; });
}

void *smartlist_pop_last(smartlist_t *sl) {
  raw_assert(sl);
  // Null can also be a stored element, so check the length where the two cases matter.
  if (sl->num_used == 0)
    return nullptr;
  void *last = sl->list[--sl->num_used];
  sl->list[sl->num_used] = nullptr;
  return last;
}

int smartlist_contains(const smartlist_t *sl, const void *element) {
  raw_assert(sl);
  for (int i = 0; i < sl->num_used; ++i) {
    if (sl->list[i] == element)
      return 1;
  }
  return 0;
}

void smartlist_del(smartlist_t *sl, int idx) {
  raw_assert(sl);
  raw_assert(idx >= 0);
  raw_assert(idx < sl->num_used);
  // The last element fills the gap, which is quick but changes the order: deleting index 1 of a,
  // b, c, d leaves a, d, c. A loop that deletes must look at the same index again.
  sl->list[idx] = sl->list[--sl->num_used];
  sl->list[sl->num_used] = nullptr;
}

void smartlist_del_keeporder(smartlist_t *sl, int idx) {
  raw_assert(sl);
  raw_assert(idx >= 0);
  raw_assert(idx < sl->num_used);
  // Lowered first, so num_used - idx is the number of elements behind the gap: with 5 elements and
  // idx 1, three move down.
  --sl->num_used;
  if (idx < sl->num_used)
    memmove(sl->list + idx, sl->list + idx + 1,
            sizeof(void *) * static_cast<size_t>(sl->num_used - idx));
  sl->list[sl->num_used] = nullptr;
}

void smartlist_insert(smartlist_t *sl, int idx, void *val) {
  raw_assert(sl);
  raw_assert(idx >= 0);
  // Unlike deletion, an index equal to the length is allowed and appends.
  raw_assert(idx <= sl->num_used);
  if (idx == sl->num_used) {
    smartlist_add(sl, val);
    return;
  }
  smartlist_ensure_capacity(sl, static_cast<size_t>(sl->num_used) + 1);
  // Room is ensured first because the tail moves one slot past the old end: with 4 elements and
  // idx 1, slots 1-3 move to 2-4.
  memmove(sl->list + idx + 1, sl->list + idx,
          sizeof(void *) * static_cast<size_t>(sl->num_used - idx));
  ++sl->num_used;
  sl->list[idx] = val;
}
