// The daemon's allocator: every heap block of the system comes from here.
// Allocation never returns null: a request that cannot be met, or a size
// that can only be a corrupted value, ends the process through the raw
// assertion (lib/err/vekerr.h). Blocks are owned by the caller and released
// with vek_free (or the free function of the type that owns them); every
// free function accepts null. Also: memwipe for secrets, and anonymous
// mappings that child processes do not inherit.
// All functions are safe from any thread; they keep no state.
#pragma once

#include <cstddef>
#include <cstdint>

// Exclusive upper bound of every allocation size and length handled here:
// SSIZE_MAX - 16. A size at or above it is a corrupted value.
inline constexpr size_t SIZE_T_CEILING = size_t(INT64_MAX) - 16;
static_assert(SIZE_T_CEILING == 0x7fffffffffffffefull);

void *vek_malloc_(size_t size);
void *vek_malloc_zero_(size_t size);
void *vek_calloc_(size_t nmemb, size_t size);
// A size of 0 yields a minimal live block, never null (unlike realloc()).
void *vek_realloc_(void *ptr, size_t size);
void *vek_reallocarray_(void *ptr, size_t sz1, size_t sz2);
char *vek_strdup_(const char *s);
// At most N bytes of S, zero-padded like strncpy, NUL at position N.
char *vek_strndup_(const char *s, size_t n);
void *vek_memdup_(const void *mem, size_t len);
// LEN bytes of MEM plus one NUL byte.
void *vek_memdup_nulterm_(const void *mem, size_t len);
// Accepts null. Also usable as a destructor callback.
void vek_free_(void *mem);

// Call forms. vek_free also clears the caller's pointer.
inline void *vek_malloc(size_t size) { return vek_malloc_(size); }
inline void *vek_malloc_zero(size_t size) { return vek_malloc_zero_(size); }
inline void *vek_calloc(size_t nmemb, size_t size) {
  return vek_calloc_(nmemb, size);
}
inline void *vek_realloc(void *ptr, size_t size) {
  return vek_realloc_(ptr, size);
}
inline void *vek_reallocarray(void *ptr, size_t sz1, size_t sz2) {
  return vek_reallocarray_(ptr, sz1, sz2);
}
inline char *vek_strdup(const char *s) { return vek_strdup_(s); }
inline char *vek_strndup(const char *s, size_t n) {
  return vek_strndup_(s, n);
}
inline void *vek_memdup(const void *mem, size_t len) {
  return vek_memdup_(mem, len);
}
inline void *vek_memdup_nulterm(const void *mem, size_t len) {
  return vek_memdup_nulterm_(mem, len);
}
template <typename T>
inline void vek_free(T *&ptr) {
  vek_free_(const_cast<void *>(static_cast<const void *>(ptr)));
  ptr = nullptr;
}

// Typed allocation of one zero-filled T (for C-style records).
template <typename T>
inline T *vek_new_zero() {
  return static_cast<T *>(vek_malloc_zero_(sizeof(T)));
}

// Erases SZ bytes at MEM so that the compiler cannot drop the erase, then
// fills them with BYTE. SZ 0 does nothing (MEM may then be null).
void memwipe(void *mem, uint8_t byte, size_t sz);

// Wipes the bytes of S (up to its NUL) and frees it; accepts null.
void vek_str_wipe_and_free_(char *s);
inline void vek_str_wipe_and_free(char *&s) {
  vek_str_wipe_and_free_(s);
  s = nullptr;
}

// Flags of vek_mmap_anonymous.
inline constexpr unsigned ANON_PRIVATE = 1;    // accepted; no extra effect
inline constexpr unsigned ANON_NOINHERIT = 2;  // children must not see it
// What a forked child sees of a mapping.
inline constexpr unsigned INHERIT_RES_KEEP = 0;  // the mapping as it is
inline constexpr unsigned INHERIT_RES_NONE = 1;  // no mapping
inline constexpr unsigned INHERIT_RES_ZERO = 2;  // the mapping zero-filled

// Maps SZ bytes (whole pages, read-write, private, anonymous). With
// ANON_NOINHERIT, asks that children see it zeroed or not at all and stores
// the outcome in *inherit_result_out (when given); a caller that needs the
// protection must check for INHERIT_RES_KEEP. Never returns null.
void *vek_mmap_anonymous(size_t sz, unsigned flags,
                         unsigned *inherit_result_out);
// Releases a mapping of SZ bytes; null does nothing.
void vek_munmap_anonymous(void *mapping, size_t sz);
