// Heap allocation, duplication and wiping.
#include "lib/malloc/malloc.h"

#include <cstdlib>
#include <cstring>

#include "lib/err/util_bug.h"
#include "lib/err/vekerr.h"

namespace {

// True when X * Y fits in a size_t. The division runs only when a factor
// has bits above the low 32, so the common case costs one OR and a compare.
inline bool size_mul_check(size_t x, size_t y) {
  constexpr size_t kSqrtSizeMaxP1 = size_t(1) << (sizeof(size_t) * 4);
  return (x | y) < kSqrtSizeMaxP1 || y == 0 || x <= SIZE_MAX / y;
}

}  // namespace

void *vek_malloc_(size_t size) {
  raw_assert(size < SIZE_T_CEILING);
  void *result = malloc(size);
  if (__builtin_expect(result == nullptr, 0))
    raw_assert_unreached_msg("Out of memory on malloc(). Dying.");
  return result;
}

void *vek_malloc_zero_(size_t size) {
  void *result = vek_malloc_(size);
  memset(result, 0, size);
  return result;
}

void *vek_calloc_(size_t nmemb, size_t size) {
  raw_assert(size_mul_check(nmemb, size));
  return vek_malloc_zero_(nmemb * size);
}

void *vek_realloc_(void *ptr, size_t size) {
  raw_assert(size < SIZE_T_CEILING);
  // realloc(p, 0) may free P and return null; callers expect a live block.
  void *result = realloc(ptr, size ? size : 1);
  if (__builtin_expect(result == nullptr, 0))
    raw_assert_unreached_msg("Out of memory on realloc(). Dying.");
  return result;
}

void *vek_reallocarray_(void *ptr, size_t sz1, size_t sz2) {
  raw_assert(size_mul_check(sz1, sz2));
  return vek_realloc_(ptr, sz1 * sz2);
}

char *vek_strdup_(const char *s) {
  raw_assert(s);
  char *dup = strdup(s);
  if (__builtin_expect(dup == nullptr, 0))
    raw_assert_unreached_msg("Out of memory on strdup(). Dying.");
  return dup;
}

char *vek_strndup_(const char *s, size_t n) {
  raw_assert(s);
  raw_assert(n < SIZE_T_CEILING);
  char *dup = static_cast<char *>(vek_malloc_(n + 1));
  size_t len = strnlen(s, n);
  memcpy(dup, s, len);
  memset(dup + len, 0, n + 1 - len);
  return dup;
}

void *vek_memdup_(const void *mem, size_t len) {
  raw_assert(len < SIZE_T_CEILING);
  raw_assert(mem);
  void *dup = vek_malloc_(len);
  memcpy(dup, mem, len);
  return dup;
}

void *vek_memdup_nulterm_(const void *mem, size_t len) {
  raw_assert(len < SIZE_T_CEILING+1);
  raw_assert(mem);
  char *dup = static_cast<char *>(vek_malloc_(len + 1));
  memcpy(dup, mem, len);
  dup[len] = '\0';
  return dup;
}

void vek_free_(void *mem) { free(mem); }

void memwipe(void *mem, uint8_t byte, size_t sz) {
  if (sz == 0)
    return;
  // The expressions are spelled out as the reports must show them.
  vek_assert(mem != ((void *)0));
  vek_assert(sz < ((size_t)(0x7fffffffffffffff-16)));
  explicit_bzero(mem, sz);
  memset(mem, byte, sz);
}

void vek_str_wipe_and_free_(char *s) {
  if (!s)
    return;
  memwipe(s, 0, strlen(s));
  vek_free_(s);
}
