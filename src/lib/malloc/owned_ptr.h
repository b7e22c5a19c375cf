// Owning pointers for temporaries of objects released by a C-style free
// function: std::unique_ptr<T, free_with<x_free_>> calls x_free_ on the
// object when the scope ends, unless release() handed it on. Threading is
// that of the free function.
#pragma once

#include <memory>

#include "lib/malloc/malloc.h"

// The deleter that calls FREE (any function taking the object's pointer;
// unique_ptr never passes it null).
template <auto Free>
struct free_with {
  template <typename T>
  void operator()(T *p) const {
    Free(p);
  }
};

// A string this scope owns (freed with vek_free_).
using string_ptr = std::unique_ptr<char, free_with<vek_free_>>;
