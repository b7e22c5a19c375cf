// The binary-heap priority queue over a list. Each item carries its slot
// number in an int at a caller-chosen offset, so removing an arbitrary item
// needs no search.
#include <climits>
#include <cstdint>

#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"

namespace {

// A heap view: the list, the comparator and the index field's offset.
struct heap {
  smartlist_t *sl;
  smartlist_pqueue_cmp_fn compare;
  ptrdiff_t idx_field_offset;

  int &index_of(void *item) const {
    return *reinterpret_cast<int *>(static_cast<char *>(item) +
                                    idx_field_offset);
  }
  void *at(int i) const { return sl->list[i]; }
  // Stores ITEM into slot I and records the slot in the item.
  void place(int i, void *item) const {
    sl->list[i] = item;
    index_of(item) = i;
  }
  void swap(int i, int j) const {
    void *a = at(i), *b = at(j);
    place(i, b);
    place(j, a);
  }
  bool less(int i, int j) const { return compare(at(i), at(j)) < 0; }

  void sift_up(int i) const {
    while (i > 0 && less(i, (i - 1) / 2)) {
      swap(i, (i - 1) / 2);
      i = (i - 1) / 2;
    }
  }

  // A slot above MAX_PARENT cannot have children within INT_MAX slots.
  static constexpr int MAX_PARENT = INT_MAX / 2 - 1;

  void sift_down(int i) const {
    for (;;) {
      if (i > MAX_PARENT)
        return;
      const int left = 2 * i + 1, right = left + 1;
      if (left >= sl->num_used)
        return;
      int best = less(i, left) ? i : left;  // a tie moves the parent down
      if (right < sl->num_used && less(right, best))
        best = right;
      if (best == i)
        return;
      swap(i, best);
      i = best;
    }
  }

  // Removes slot I's item: the last item fills the hole and is moved into
  // place.
  void *take(int i) const {
    void *item = at(i);
    index_of(item) = -1;
    const int last = --sl->num_used;
    void *moved = sl->list[last];
    sl->list[last] = nullptr;
    if (i == last)
      return item;
    place(i, moved);
    if (i > 0 && less(i, (i - 1) / 2))
      sift_up(i);
    else
      sift_down(i);
    return item;
  }
};

}  // namespace

void smartlist_pqueue_add(smartlist_t *sl, smartlist_pqueue_cmp_fn compare,
                          ptrdiff_t idx_field_offset, void *item) {
  vek_assert(sl);
  heap h{sl, compare, idx_field_offset};
  smartlist_add(sl, item);
  h.index_of(item) = sl->num_used - 1;
  h.sift_up(sl->num_used - 1);
}

void *smartlist_pqueue_pop(smartlist_t *sl, smartlist_pqueue_cmp_fn compare,
                           ptrdiff_t idx_field_offset) {
  vek_assert(sl);
  vek_assert(sl->num_used);
  return heap{sl, compare, idx_field_offset}.take(0);
}

void smartlist_pqueue_remove(smartlist_t *sl, smartlist_pqueue_cmp_fn compare,
                             ptrdiff_t idx_field_offset, void *item) {
  vek_assert(sl);
  heap h{sl, compare, idx_field_offset};
  const int idx = h.index_of(item);
  vek_assert(idx >= 0);
  vek_assert(idx < sl->num_used);
  vek_assert(sl->list[idx] == item);
  h.take(idx);
}

void smartlist_pqueue_assert_ok(smartlist_t *sl,
                                smartlist_pqueue_cmp_fn compare,
                                ptrdiff_t idx_field_offset) {
  vek_assert(sl);
  heap h{sl, compare, idx_field_offset};
  for (int i = sl->num_used - 1; i >= 0; --i) {
    if (i > 0)
      vek_assert(compare(h.at((i - 1) / 2), h.at(i)) <= 0);
    vek_assert(h.index_of(h.at(i)) == i);
  }
}
