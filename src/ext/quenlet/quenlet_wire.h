// The steps every generated record codec is made of, one per kind of field:
// a reader and a writer over a caller's buffer that check the room left
// before every access, and the array, string and owned-record helpers the
// records' accessors, checks and free functions share. Included only by the
// generated sources under src/quenlet; callers use the records' functions.
//
// Result codes: 0 for a completed step, -1 (kMalformed) and -2 (kTruncated)
// as the records' parse and encode functions return them.
// Pure functions over caller-owned data; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ext/quenlet/quenlet.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

namespace quenlet {

inline constexpr int kMalformed = -1;
inline constexpr int kTruncated = -2;
// No limit on the length of an array (one that runs to the end of input).
inline constexpr size_t kNoLimit = SIZE_MAX;

template <typename T>
using parse_fn = ssize_t (*)(T **out, const uint8_t *input, size_t len_in);
template <typename T>
using encode_fn = ssize_t (*)(uint8_t *output, size_t avail, const T *obj);
template <typename T>
using check_fn = const char *(*)(const T *obj);
template <typename T>
using encoded_len_fn = ssize_t (*)(const T *obj);
template <typename T>
using free_fn = void (*)(T *obj);

template <typename T>
T load_be(const uint8_t *p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    v = T(v << 8 | p[i]);
  return v;
}

template <typename T>
void store_be(uint8_t *p, T v) {
  for (size_t i = sizeof(T); i-- > 0;) {
    p[i] = uint8_t(v & 0xff);
    v = T(v >> 8);
  }
}

// Raises a record's failure flag; the result of a refused set.
inline int fail(uint8_t *error_flag) {
  *error_flag = 1;
  return -1;
}

// Element IDX of A; an index at or beyond the length ends the process.
template <typename T>
T &at(quenlet_dynarray_t<T> &a, size_t idx) {
  if (idx >= a.n_)
    vek_abort_();
  return a.items_[idx];
}
template <typename T>
const T &at(const quenlet_dynarray_t<T> &a, size_t idx) {
  if (idx >= a.n_)
    vek_abort_();
  return a.items_[idx];
}

inline char &at(quenlet_string_t &s, size_t idx) {
  if (idx >= s.n_)
    vek_abort_();
  return s.items_[idx];
}
inline char at(const quenlet_string_t &s, size_t idx) {
  if (idx >= s.n_)
    vek_abort_();
  return s.items_[idx];
}

// Appends ELT unless LIMIT elements are present or growth fails.
template <typename T>
int add(quenlet_dynarray_t<T> *a, T elt, size_t limit, uint8_t *error_flag) {
  if (a->n_ >= limit)
    return fail(error_flag);
  if (a->n_ == a->allocated_) {
    void *grown =
        quenlet_dynarray_expand(&a->allocated_, a->items_, 1, sizeof(T));
    if (!grown)
      return fail(error_flag);
    a->items_ = static_cast<T *>(grown);
  }
  a->items_[a->n_++] = elt;
  return 0;
}

// Resizes A to NEWLEN elements (at most LIMIT); FREE releases dropped ones.
template <typename T>
int setlen(quenlet_dynarray_t<T> *a, size_t newlen, size_t limit,
           quenlet_free_fn_t free, uint8_t *error_flag) {
  if (newlen > limit)
    return fail(error_flag);
  void *items = quenlet_dynarray_setlen(&a->allocated_, &a->n_, a->items_,
                                        newlen, sizeof(T), free, error_flag);
  if (!items && newlen)
    return -1;
  a->items_ = static_cast<T *>(items);
  return 0;
}

// A record's free function as an array-element callback.
template <typename T, void (*Free)(T *)>
void free_elt(void *elt) {
  Free(static_cast<T *>(elt));
}

inline int setlen(quenlet_string_t *s, size_t newlen, size_t limit,
                  uint8_t *error_flag) {
  if (newlen > limit)
    return fail(error_flag);
  return quenlet_string_setlen(s, newlen, error_flag);
}

inline int setstr0(quenlet_string_t *s, const char *val, size_t len,
                   size_t limit, uint8_t *error_flag) {
  if (len > limit)
    return fail(error_flag);
  return quenlet_string_setstr0(s, val, len, error_flag);
}

inline int add(quenlet_string_t *s, char c, size_t limit,
               uint8_t *error_flag) {
  if (s->n_ >= limit)
    return fail(error_flag);
  if (s->n_ + 1 >= s->allocated_) {  // keep room for the 0 byte
    void *grown = quenlet_dynarray_expand(&s->allocated_, s->items_, 1, 1);
    if (!grown)
      return fail(error_flag);
    s->items_ = static_cast<char *>(grown);
  }
  s->items_[s->n_++] = c;
  s->items_[s->n_] = 0;
  return 0;
}

// Wipes and releases the storage of A (its whole capacity).
template <typename T>
void wipe(quenlet_dynarray_t<T> *a) {
  memwipe(a->items_, 0, a->allocated_ * sizeof(T));
  vek_free(a->items_);
  a->n_ = a->allocated_ = 0;
}

inline void wipe(quenlet_string_t *s) {
  memwipe(s->items_, 0, s->allocated_);
  vek_free(s->items_);
  s->n_ = s->allocated_ = 0;
}

// Frees every owned record of A, then wipes and releases the storage.
template <typename T>
void free_records(quenlet_dynarray_t<T *> *a, free_fn<T> free) {
  for (size_t i = 0; i < a->n_; ++i)
    free(a->items_[i]);
  wipe(a);
}

// The first check message of A's elements, or null.
template <typename T>
const char *check_records(const quenlet_dynarray_t<T *> &a, check_fn<T> check) {
  for (size_t i = 0; i < a.n_; ++i) {
    if (const char *msg = check(a.items_[i]))
      return msg;
  }
  return nullptr;
}

// Sum of the encoded lengths of A's (checked) elements.
template <typename T>
size_t records_encoded_len(const quenlet_dynarray_t<T *> &a,
                           encoded_len_fn<T> encoded_len) {
  size_t total = 0;
  for (size_t i = 0; i < a.n_; ++i) {
    ssize_t n = encoded_len(a.items_[i]);
    vek_assert(n >= 0);
    total += size_t(n);
  }
  return total;
}

// Walks a parse input from front to back.
class reader {
 public:
  reader(const uint8_t *input, size_t len_in)
      : input_(input), len_in_(len_in), ptr_(input), remaining_(len_in) {}

  const uint8_t *ptr() const { return ptr_; }
  size_t remaining() const { return remaining_; }
  ssize_t consumed() const {
    vek_assert(ptr_ + remaining_ == input_ + len_in_);
    return ssize_t(len_in_ - remaining_);
  }
  void advance(size_t n) {
    vek_assert(n <= remaining_);
    ptr_ += n;
    remaining_ -= n;
  }
  // A reader over the next N bytes only (the caller checked they exist).
  reader first(size_t n) const {
    vek_assert(n <= remaining_);
    return reader(ptr_, n);
  }

  template <typename T>
  int take_uint(T *out) {
    if (remaining_ < sizeof(T))
      return kTruncated;
    *out = load_be<T>(ptr_);
    advance(sizeof(T));
    return 0;
  }

  int take_fixed(uint8_t *out, size_t n) {
    if (remaining_ < n)
      return kTruncated;
    memcpy(out, ptr_, n);
    advance(n);
    return 0;
  }

  // COUNT elements into the empty array A; the count is checked against
  // the input before anything is reserved.
  template <typename T>
  int take_array(quenlet_dynarray_t<T> *a, size_t count) {
    if (count > remaining_ / sizeof(T))
      return kTruncated;
    if (count && reserve(a, count) < 0)
      return kMalformed;
    if constexpr (sizeof(T) == 1) {
      if (count)
        memcpy(a->items_, ptr_, count);
    } else {
      for (size_t i = 0; i < count; ++i)
        a->items_[i] = load_be<T>(ptr_ + i * sizeof(T));
    }
    a->n_ = count;
    advance(count * sizeof(T));
    return 0;
  }

  int take_rest(quenlet_dynarray_t<uint8_t> *a) {
    return take_array(a, remaining_);
  }

  int take_string(quenlet_string_t *s, size_t count, uint8_t *error_flag) {
    if (count > remaining_)
      return kTruncated;
    if (quenlet_string_setstr0(s, reinterpret_cast<const char *>(ptr_), count,
                               error_flag) < 0)
      return kMalformed;
    advance(count);
    return 0;
  }

  // Bytes up to a 0 byte, kept as an owned heap copy; consumes the 0 byte.
  int take_nulterm(char **out) {
    const void *eos = remaining_ ? memchr(ptr_, 0, remaining_) : nullptr;
    if (!eos)
      return kTruncated;
    const uint8_t *end = static_cast<const uint8_t *>(eos);
    vek_assert(end >= ptr_);
    size_t len = size_t(end - ptr_);
    *out = static_cast<char *>(vek_memdup_nulterm(ptr_, len));
    advance(len + 1);
    return 0;
  }

  // A nested record from everything that remains.
  template <typename T>
  int take_record(T **out, parse_fn<T> parse) {
    ssize_t result = parse(out, ptr_, remaining_);
    if (result < 0)
      return int(result);
    vek_assert((size_t)result <= remaining_);
    advance(size_t(result));
    return 0;
  }

  // COUNT records, each from everything that remains. Slots are reserved
  // for no more records than the input can hold (MIN_LEN bytes each).
  template <typename T>
  int take_records(quenlet_dynarray_t<T *> *a, size_t count, size_t min_len,
                   parse_fn<T> parse, free_fn<T> free) {
    size_t slots = count;
    if (min_len && slots > remaining_ / min_len)
      slots = remaining_ / min_len;
    if (slots && reserve(a, slots) < 0)
      return kMalformed;
    for (size_t i = 0; i < count; ++i) {
      int r = take_owned(a, parse, free);
      if (r < 0)
        return r;
    }
    return 0;
  }

  // Records one after another until the input is used up; an element cut
  // short is malformed here, since nothing more can follow.
  template <typename T>
  int take_records_rest(quenlet_dynarray_t<T *> *a, parse_fn<T> parse,
                        free_fn<T> free) {
    while (remaining_ > 0) {
      if (take_owned(a, parse, free) < 0)
        return kMalformed;
    }
    return 0;
  }

 private:
  template <typename T>
  static int reserve(quenlet_dynarray_t<T> *a, size_t count) {
    void *grown =
        quenlet_dynarray_expand(&a->allocated_, a->items_, count, sizeof(T));
    if (!grown)
      return -1;
    a->items_ = static_cast<T *>(grown);
    return 0;
  }

  template <typename T>
  int take_owned(quenlet_dynarray_t<T *> *a, parse_fn<T> parse,
                 free_fn<T> free) {
    T *elt = nullptr;
    int r = take_record(&elt, parse);
    if (r < 0)
      return r;
    uint8_t unused_flag = 0;
    if (add(a, elt, kNoLimit, &unused_flag) < 0) {
      free(elt);
      return kMalformed;
    }
    return 0;
  }

  const uint8_t *input_;
  size_t len_in_;
  const uint8_t *ptr_;
  size_t remaining_;
};

// Fills a caller's output buffer from front to back.
class writer {
 public:
  writer(uint8_t *output, size_t avail)
      : output_(output), avail_(avail), ptr_(output) {}

  uint8_t *cursor() const { return ptr_; }
  size_t written() const {
    vek_assert(written_ <= avail_);
    vek_assert(ptr_ == output_ + written_);
    return written_;
  }

  template <typename T>
  int put_uint(T v) {
    if (avail_ - written_ < sizeof(T))
      return kTruncated;
    store_be<T>(ptr_, v);
    advance(sizeof(T));
    return 0;
  }

  int put_fixed(const uint8_t *p, size_t n) {
    if (avail_ - written_ < n)
      return kTruncated;
    if (n)
      memcpy(ptr_, p, n);
    advance(n);
    return 0;
  }

  template <typename T>
  int put_array(const quenlet_dynarray_t<T> &a) {
    if ((avail_ - written_) / sizeof(T) < a.n_)
      return kTruncated;
    for (size_t i = 0; i < a.n_; ++i)
      store_be<T>(ptr_ + i * sizeof(T), a.items_[i]);
    advance(a.n_ * sizeof(T));
    return 0;
  }

  int put_zeros(size_t n) {
    if (avail_ - written_ < n)
      return kTruncated;
    if (n)
      memset(ptr_, 0, n);
    advance(n);
    return 0;
  }

  int put_string(const quenlet_string_t &s) {
    return put_fixed(reinterpret_cast<const uint8_t *>(s.items_), s.n_);
  }

  int put_nulterm(const char *s) {
    return put_fixed(reinterpret_cast<const uint8_t *>(s), strlen(s) + 1);
  }

  // A nested record into the rest of the buffer; its -1 or -2 is returned.
  template <typename T>
  int put_record(const T *obj, encode_fn<T> encode) {
    ssize_t result = encode(ptr_, avail_ - written_, obj);
    if (result < 0)
      return int(result);
    advance(size_t(result));
    return 0;
  }

  template <typename T>
  int put_records(const quenlet_dynarray_t<T *> &a, encode_fn<T> encode) {
    for (size_t i = 0; i < a.n_; ++i) {
      int r = put_record(a.items_[i], encode);
      if (r < 0)
        return r;
    }
    return 0;
  }

 private:
  void advance(size_t n) {
    vek_assert(n <= avail_ - written_);
    ptr_ += n;
    written_ += n;
  }

  uint8_t *output_;
  size_t avail_;
  uint8_t *ptr_;
  size_t written_ = 0;
};

}  // namespace quenlet
