// Iteration over a smartlist_t whose elements all have one type.
//
//   for (widget_t *w : smartlist_items<widget_t>(sl)) ...
//
// The range reads the length once per step, but the list must not change
// while it runs. To delete while walking, use smartlist_del_if (order not
// kept) or smartlist_del_keeporder_if, whose predicate may also free the
// element it decides to delete. Same threading as the list.
#pragma once

#include "lib/smartlist_core/smartlist_core.h"

template <class T>
class smartlist_item_range {
 public:
  class iterator {
   public:
    iterator(const smartlist_t *sl, int idx) : sl_(sl), idx_(idx) {}
    T *operator*() const { return static_cast<T *>(sl_->list[idx_]); }
    iterator &operator++() {
      ++idx_;
      return *this;
    }
    bool operator!=(const iterator &other) const { return idx_ != other.idx_; }

   private:
    const smartlist_t *sl_;
    int idx_;
  };

  explicit smartlist_item_range(const smartlist_t *sl) : sl_(sl) {
    raw_assert(sl);
  }
  iterator begin() const { return iterator(sl_, 0); }
  iterator end() const { return iterator(sl_, sl_->num_used); }

 private:
  const smartlist_t *sl_;
};

// The elements of SL as T pointers, in order.
template <class T>
smartlist_item_range<T> smartlist_items(const smartlist_t *sl) {
  return smartlist_item_range<T>(sl);
}

// Frees every element with FREE_FN, then the list, and nulls SL. Accepts
// NULL. (smartlist_free_all does this with vek_free, for elements that own
// nothing.)
template <class T>
void smartlist_free_each(smartlist_t *&sl, void (*free_fn)(T *)) {
  if (!sl)
    return;
  for (T *item : smartlist_items<T>(sl))
    free_fn(item);
  smartlist_free(sl);
}

// Deletes every element for which PRED(T *) is true, moving the last element
// into each hole (order not kept). Every element is tested exactly once.
template <class T, class Pred>
void smartlist_del_if(smartlist_t *sl, Pred pred) {
  for (int i = 0; i < smartlist_len(sl);) {
    if (pred(static_cast<T *>(sl->list[i])))
      smartlist_del(sl, i);
    else
      ++i;
  }
}

// Deletes every element for which PRED(T *) is true, keeping the order of
// the rest.
template <class T, class Pred>
void smartlist_del_keeporder_if(smartlist_t *sl, Pred pred) {
  raw_assert(sl);
  int kept = 0;
  for (int i = 0; i < sl->num_used; ++i) {
    if (!pred(static_cast<T *>(sl->list[i])))
      sl->list[kept++] = sl->list[i];
  }
  for (int i = kept; i < sl->num_used; ++i)
    sl->list[i] = nullptr;
  sl->num_used = kept;
}
