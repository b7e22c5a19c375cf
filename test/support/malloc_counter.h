// Benchmark helper: counts calls to malloc. Include it in one source file
// of a program linked with -Wl,--wrap=malloc; read malloc_calls() before
// and after the part to count.
#pragma once

#include <cstddef>

inline size_t &malloc_calls() {
  static size_t n = 0;
  return n;
}

extern "C" void *__real_malloc(size_t size);
extern "C" void *__wrap_malloc(size_t size) {
  ++malloc_calls();
  return __real_malloc(size);
}
