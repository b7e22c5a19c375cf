// A list of owned records that every configuration reload rebuilds: all
// records are marked, the configured ones confirmed or added again, and
// the marked rest swept. T has a "to_remove" bit; free_fn frees one record.
// The list is created on first use. Main thread only.
#pragma once

#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

template <class T, void (*free_fn)(T *)>
class marked_list {
 public:
  // Whether the list was created yet.
  bool exists() const { return list_ != nullptr; }
  smartlist_t *get() {
    if (!list_)
      list_ = smartlist_new();
    return list_;
  }
  void mark() {
    for (T *item : smartlist_items<T>(get()))
      item->to_remove = 1;
  }
  // Frees every marked record; the last record moves into each hole.
  void sweep() {
    smartlist_del_if<T>(get(), [](T *item) {
      if (!item->to_remove)
        return false;
      free_fn(item);
      return true;
    });
  }
  void free_all() {
    if (!list_)
      return;
    for (T *item : smartlist_items<T>(list_))
      free_fn(item);
    smartlist_free(list_);
  }

 private:
  smartlist_t *list_ = nullptr;
};
