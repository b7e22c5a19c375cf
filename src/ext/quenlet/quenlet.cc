// Growth of the codecs' arrays and strings. Capacities follow one rule
// (at least 8, at least double) so that appending stays amortised O(1).

#include "ext/quenlet/quenlet.h"

#include <bit>
#include <cstring>

#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

// Each capacity increase is computed by grown_capacity before vek_reallocarray runs, so a refused
// size leaves the caller's storage, capacity and length untouched. The array functions return the
// block, which the caller must store back itself; the string functions update the struct in place
// and keep one byte past the characters for the terminator.
constexpr size_t kMinCapacity = 8;

// The capacity that holds NEEDED elements: max(8, 2 x current, NEEDED).
// False when doubling or the byte size of the result would overflow.
bool grown_capacity(size_t current, size_t needed, size_t eltsize,
                    size_t *out) {
  size_t doubled = 0;
  if (__builtin_mul_overflow(current, size_t{2}, &doubled))
    return false;
  // From 8 elements, a need of 9 gives 16 and a need of 40 gives 40; from 0, a need of 1 is raised
  // to 8 below.
  size_t cap = doubled > needed ? doubled : needed;
  if (cap < kMinCapacity)
    cap = kMinCapacity;
  size_t bytes = 0;
  if (cap <= current || __builtin_mul_overflow(cap, eltsize, &bytes) ||
      bytes >= SIZE_T_CEILING)
    return false;
  *out = cap;
  return true;
}

}  // namespace

uint64_t quenlet_htonll(uint64_t host) {
  if constexpr (std::endian::native == std::endian::little)
    return __builtin_bswap64(host);
  else
    return host;
}

// Swapping bytes is its own inverse, so one function serves both directions.
uint64_t quenlet_ntohll(uint64_t net) { return quenlet_htonll(net); }

void *quenlet_dynarray_expand(size_t *allocated_p, void *ptr,
                              size_t howmanymore, size_t eltsize) {
  size_t needed = 0;
  size_t cap = 0;
  // The need is counted from the capacity, since the live length is not passed in: capacity 8 plus
  // 20 more asks for 28.
  if (__builtin_add_overflow(*allocated_p, howmanymore, &needed) ||
      !grown_capacity(*allocated_p, needed, eltsize, &cap))
    return nullptr;
  void *grown = vek_reallocarray(ptr, cap, eltsize);
  *allocated_p = cap;
  return grown;
}

void *quenlet_dynarray_setlen(size_t *allocated_p, size_t *len_p, void *ptr,
                              size_t newlen, size_t eltsize,
                              quenlet_free_fn_t free_fn,
                              uint8_t *errcode_ptr) {
  if (newlen > *allocated_p) {
    size_t cap = 0;
    if (!grown_capacity(*allocated_p, newlen, eltsize, &cap)) {
      *errcode_ptr = 1;
      return nullptr;
    }
    ptr = vek_reallocarray(ptr, cap, eltsize);
    *allocated_p = cap;
  }
  uint8_t *bytes = static_cast<uint8_t *>(ptr);
  if (free_fn && newlen < *len_p) {
    vek_assert(eltsize == sizeof(void *));
    void **slots = static_cast<void **>(ptr);
    // Runs while *len_p still holds the old length: going from 5 to 3 frees slots 3 and 4.
    for (size_t i = newlen; i < *len_p; ++i) {
      free_fn(slots[i]);
      slots[i] = nullptr;
    }
  }
  // Slots past the old length may hold stale data. The test also keeps the unsigned subtraction
  // from wrapping on a shrink.
  if (newlen > *len_p)
    memset(bytes + *len_p * eltsize, 0, (newlen - *len_p) * eltsize);
  *len_p = newlen;
  return ptr;
}

const char *quenlet_string_getstr(quenlet_string_t *str) {
  vek_assert(str->allocated_ >= str->n_);
  // A full string has no index n_ to write to. An empty, unallocated one also lands here and gets
  // 8 bytes.
  if (str->allocated_ == str->n_) {
    size_t cap = 0;
    if (str->n_ == SIZE_MAX ||
        !grown_capacity(str->allocated_, str->n_ + 1, 1, &cap))
      return nullptr;
    str->items_ = static_cast<char *>(vek_reallocarray(str->items_, cap, 1));
    str->allocated_ = cap;
  }
  str->items_[str->n_] = 0;
  return str->items_;
}

namespace {

// Makes room for LEN characters and the 0 byte after them.
bool string_reserve(quenlet_string_t *str, size_t len, uint8_t *errcode_ptr) {
  // Strictly less, because the terminator needs a byte too: 8 characters in a capacity of 8 grow
  // it to 16.
  if (len < str->allocated_)
    return true;
  size_t cap = 0;
  // SIZE_MAX is refused first, as len + 1 would wrap to 0.
  if (len == SIZE_MAX || !grown_capacity(str->allocated_, len + 1, 1, &cap)) {
    *errcode_ptr = 1;
    return false;
  }
  str->items_ = static_cast<char *>(vek_reallocarray(str->items_, cap, 1));
  str->allocated_ = cap;
  return true;
}

}  // namespace

int quenlet_string_setstr0(quenlet_string_t *str, const char *val, size_t len,
                           uint8_t *errcode_ptr) {
  if (!string_reserve(str, len, errcode_ptr))
    return -1;
  // VAL must not point into this string's own storage, which the reserve step may have just
  // reallocated.
  if (len)
    memcpy(str->items_, val, len);
  str->n_ = len;
  str->items_[len] = 0;
  return 0;
}

int quenlet_string_setlen(quenlet_string_t *str, size_t newlen,
                          uint8_t *errcode_ptr) {
  if (!string_reserve(str, newlen, errcode_ptr))
    return -1;
  if (newlen > str->n_)
    memset(str->items_ + str->n_, 0, newlen - str->n_);
  str->n_ = newlen;
  str->items_[newlen] = 0;
  return 0;
}
