// Weak handles: references to an object that learn when it is freed,
// without keeping it alive. An object T that may be reached by handles has
// a member `handle_head_t<T> *handle_head`, null until the first handle is
// made. The head holds the object pointer and the number of live handles;
// the object's free routine calls handles_clear(), after which every
// handle answers null, and the head goes with the last handle.
//
// A module exposes the four operations under its own names:
//   using circuit_handle_t = handle_t<circuit_t>;
//   circuit_handle_t *circuit_handle_new(circuit_t *c) {
//     return handle_new(c);
//   }
// Main thread or caller-locked, like the objects themselves.
#pragma once

#include <cstdint>

#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

template <typename T>
struct handle_head_t {
  T *object;            // null once the object was freed
  uint32_t references;  // live handles
};

template <typename T>
struct handle_t {
  handle_head_t<T> *head;  // shared; freed with the last handle
};

// A new handle to OBJ (not null); free with handle_free_.
template <typename T>
handle_t<T> *handle_new(T *obj) {
  vek_assert(obj);
  if (!obj->handle_head) {
    auto *head = static_cast<handle_head_t<T> *>(
        vek_calloc(1, sizeof(handle_head_t<T>)));
    head->object = obj;
    obj->handle_head = head;
  }
  auto *handle = static_cast<handle_t<T> *>(vek_calloc(1, sizeof(handle_t<T>)));
  handle->head = obj->handle_head;
  ++handle->head->references;
  return handle;
}

// The object, or null once it was freed.
template <typename T>
T *handle_get(const handle_t<T> *handle) {
  vek_assert(handle);
  return handle->head->object;
}

// Drops one handle; null is ignored.
template <typename T>
void handle_free_(handle_t<T> *handle) {
  if (!handle)
    return;
  handle_head_t<T> *head = handle->head;
  vek_assert(head->references > 0);
  --head->references;
  if (head->references == 0 && !head->object)
    vek_free(head);
  vek_free(handle);
}

// Called while OBJ is freed: its handles answer null from now on.
template <typename T>
void handles_clear(T *obj) {
  vek_assert(obj);
  handle_head_t<T> *head = obj->handle_head;
  if (!head)
    return;
  head->object = nullptr;
  obj->handle_head = nullptr;
  if (head->references == 0)
    vek_free(head);
}
