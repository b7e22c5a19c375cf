/*
 * Keeps the live heap bytes and their highest value in plain globals with no locking. Replaced
 * entry points count a block at its malloc_usable_size, so a free subtracts what the allocation
 * added; the sanitizer hooks do the same with the sizes it reports. A reset makes the current
 * total both peak and baseline, and the reading subtracts that baseline.
 */
#include "heap_counter.h"

#include <malloc.h>

#include <cstdlib>

namespace {

long live = 0;
long peak = 0;
long at_reset = 0;

void note_alloc(size_t n) {
  live += long(n);
  if (live > peak)
    peak = live;
}
void note_free(size_t n) { live -= long(n); }

}  // namespace

#ifdef __SANITIZE_ADDRESS__
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void *, size_t),
    void (*free_hook)(const volatile void *));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *p);

namespace {

void on_malloc(const volatile void *, size_t n) { note_alloc(n); }
void on_free(const volatile void *p) {
  note_free(__sanitizer_get_allocated_size(p));
}

bool counting() {
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
}

}  // namespace
#else
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

extern "C" void *malloc(size_t n) {
  void *p = __libc_malloc(n);
  if (p)
    note_alloc(malloc_usable_size(p));
  return p;
}
extern "C" void *calloc(size_t n, size_t size) {
  void *p = __libc_calloc(n, size);
  if (p)
    note_alloc(malloc_usable_size(p));
  return p;
}
extern "C" void *realloc(void *old, size_t n) {
  // Read before the call, since the old block may be gone afterwards.
  const size_t old_size = old ? malloc_usable_size(old) : 0;
  void *p = __libc_realloc(old, n);
  // A failed realloc leaves the old block live, so its bytes stay counted.
  if (p || n == 0)
    note_free(old_size);
  if (p)
    note_alloc(malloc_usable_size(p));
  return p;
}
extern "C" void free(void *p) {
  if (p)
    note_free(malloc_usable_size(p));
  __libc_free(p);
}

namespace {
bool counting() { return true; }
}  // namespace
#endif

void heap_counter_reset_peak(void) {
  // Installs the sanitizer hooks, if used, before the baseline is taken.
  counting();
  at_reset = peak = live;
}

long heap_counter_peak_above_reset(void) {
  return counting() ? peak - at_reset : -1;
}
