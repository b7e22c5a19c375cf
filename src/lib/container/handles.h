// Weak handles: many holders (timers, callbacks) may keep a handle to an
// object that can be freed under them; the handle then reports that the
// object is gone instead of dangling.
//
// The object carries a pointer to one shared head, made on the first
// handle; each handle points at the head. The head outlives the object
// while handles remain and is freed with the last of them. The object's
// free path calls clear() before releasing its memory. No lock: the owner
// of the objects serialises every call (one thread).
//
//   struct widget_t { handle_head_t<widget_t> *handle_head; ... };
//   using widget_handles = handle_impl<widget_t, &widget_t::handle_head>;
//   weak_handle_t<widget_t> *h = widget_handles::handle_new(w);
#pragma once

#include <cstdint>

#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

// The shared head: the object (null once it is freed) and the number of
// live handles.
template <typename T>
struct handle_head_t {
  T *object;
  uint32_t references;
};

// One holder's handle; owned by the holder, freed with handle_free_.
template <typename T>
struct weak_handle_t {
  handle_head_t<T> *head;  // shared; never null
};

template <typename T, handle_head_t<T> *T::*Head>
class handle_impl {
 public:
  using handle_t = weak_handle_t<T>;

  // A new handle to OBJ (never null).
  static handle_t *handle_new(T *obj) {
    vek_assert(obj);
    handle_head_t<T> *&head = obj->*Head;
    if (!head) {
      head = static_cast<handle_head_t<T> *>(
          vek_malloc_zero(sizeof(handle_head_t<T>)));
      head->object = obj;
    }
    auto *handle = static_cast<handle_t *>(vek_malloc_zero(sizeof(handle_t)));
    handle->head = head;
    ++head->references;
    return handle;
  }

  // The object, or null once it was freed.
  static T *get(const handle_t *handle) {
    vek_assert(handle);
    return handle->head->object;
  }

  // Frees HANDLE (null does nothing); the head goes with the last handle
  // of a freed object.
  static void handle_free_(handle_t *handle) {
    if (!handle)
      return;
    handle_head_t<T> *head = handle->head;
    vek_assert(head->references > 0);
    --head->references;
    if (!head->object && head->references == 0)
      vek_free(head);
    vek_free(handle);
  }

  // OBJ is being freed: its handles answer null from now on.
  static void clear(T *obj) {
    vek_assert(obj);
    handle_head_t<T> *&head = obj->*Head;
    if (!head)
      return;
    head->object = nullptr;
    if (head->references == 0)
      vek_free(head);
    head = nullptr;
  }
};
