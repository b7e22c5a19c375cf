// Benchmark helper: counts heap allocations and follows the bytes in use,
// so that a benchmark can report the peak heap of one step. It wraps the C
// allocator of the program's own objects (link with
// -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=free,
// --wrap=strdup,--wrap=strndup) and replaces operator new and delete, which
// the C++ library then uses too. Allocations made inside other shared
// libraries are not seen. Include it in one source file of the program;
// not with malloc_counter.h. Header-only.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace heap_counter {

inline std::atomic<uint64_t> allocations{0};
inline std::atomic<int64_t> in_use{0};
inline std::atomic<int64_t> peak{0};

inline void note_alloc(void *p) {
  if (!p)
    return;
  ++allocations;
  const int64_t now = in_use += int64_t(malloc_usable_size(p));
  int64_t high = peak.load(std::memory_order_relaxed);
  while (now > high && !peak.compare_exchange_weak(high, now)) {
  }
}
inline void note_free(void *p) {
  if (p)
    in_use -= int64_t(malloc_usable_size(p));
}

// Starts a measurement: the peak becomes the bytes in use now.
inline void reset_peak() { peak = in_use.load(); }
// Bytes above the in-use level at reset_peak that the heap reached since.
inline int64_t peak_since(int64_t baseline) {
  return std::max<int64_t>(0, peak.load() - baseline);
}

}  // namespace heap_counter

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t size);
void __real_free(void *p);

void *__wrap_malloc(size_t size) {
  void *p = __real_malloc(size);
  heap_counter::note_alloc(p);
  return p;
}
void *__wrap_calloc(size_t n, size_t size) {
  void *p = __real_calloc(n, size);
  heap_counter::note_alloc(p);
  return p;
}
void *__wrap_realloc(void *old, size_t size) {
  heap_counter::note_free(old);
  void *p = __real_realloc(old, size);
  if (p)
    heap_counter::note_alloc(p);
  else if (old && size)
    heap_counter::note_alloc(old);  // failed: the old block stays
  return p;
}
void __wrap_free(void *p) {
  heap_counter::note_free(p);
  __real_free(p);
}
char *__wrap_strndup(const char *s, size_t n) {
  const size_t len = strnlen(s, n);
  auto *p = static_cast<char *>(__wrap_malloc(len + 1));
  if (p) {
    memcpy(p, s, len);
    p[len] = '\0';
  }
  return p;
}
char *__wrap_strdup(const char *s) {
  return __wrap_strndup(s, strlen(s));
}
}

// The C++ library's allocations go through the same counters.
void *operator new(size_t size) {
  if (void *p = __wrap_malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
  return __wrap_malloc(size ? size : 1);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  return __wrap_malloc(size ? size : 1);
}
void operator delete(void *p) noexcept { __wrap_free(p); }
void operator delete[](void *p) noexcept { __wrap_free(p); }
void operator delete(void *p, size_t) noexcept { __wrap_free(p); }
void operator delete[](void *p, size_t) noexcept { __wrap_free(p); }
