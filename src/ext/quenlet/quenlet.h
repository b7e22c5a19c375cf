// Runtime of the generated record codecs (src/quenlet): byte-order helpers,
// growable arrays and counted strings. A record owns the storage of each of
// its arrays and strings; these functions only grow, resize and fill that
// storage, the record's own free function wipes and releases it.
//
// Every function here is pure over its arguments: any thread may call it on
// storage that thread owns.
//
// Growth never reports out-of-memory (the allocator ends the process), so
// the failures below happen only when a size computation would overflow.
#pragma once

#include <cstddef>
#include <cstdint>

// A growable array of T: n_ live elements in storage of allocated_ elements.
// items_ is null while allocated_ is 0. Zero-filled is the empty array.
template <typename T>
struct quenlet_dynarray_t {
  size_t n_;
  size_t allocated_;
  T *items_;  // owned by the enclosing record
};

// A counted character string. After every successful set the storage holds a
// 0 byte at index n_ (so allocated_ > n_); other updates may leave it out,
// quenlet_string_getstr puts it back.
struct quenlet_string_t {
  size_t n_;
  size_t allocated_;
  char *items_;  // owned by the enclosing record
};

// Frees one element of an array of owned records (receives the element).
using quenlet_free_fn_t = void (*)(void *elt);

// 64-bit values between host and network (big-endian) order.
uint64_t quenlet_htonll(uint64_t host);
uint64_t quenlet_ntohll(uint64_t net);

// Makes room for HOWMANYMORE further elements of ELTSIZE bytes in PTR, which
// holds *allocated_p. The new capacity is the largest of 8, twice the current
// one and the current one plus HOWMANYMORE. Returns the new storage and
// updates *allocated_p; returns null, leaving both unchanged, when the size
// would overflow.
void *quenlet_dynarray_expand(size_t *allocated_p, void *ptr,
                              size_t howmanymore, size_t eltsize);

// Resizes the array (*len_p live elements of ELTSIZE in PTR of *allocated_p)
// to exactly NEWLEN elements. Growth goes to the largest of 8, twice the
// capacity and NEWLEN. With FREE_FN (an array of pointers), the elements
// dropped by shrinking are passed to it and their slots cleared. New
// elements are zero-filled. Returns the storage; on overflow sets
// *errcode_ptr to 1 and returns null, changing nothing. NEWLEN 0 on an
// unallocated array returns null with no error.
void *quenlet_dynarray_setlen(size_t *allocated_p, size_t *len_p, void *ptr,
                              size_t newlen, size_t eltsize,
                              quenlet_free_fn_t free_fn,
                              uint8_t *errcode_ptr);

// The string's contents with a 0 byte at index n_, growing the storage to
// make room for it when full; null only when that growth would overflow.
const char *quenlet_string_getstr(quenlet_string_t *str);

// Sets the string to the LEN bytes at VAL (VAL may be null when LEN is 0).
// Returns 0, or -1 with *errcode_ptr set to 1 on an impossible length.
int quenlet_string_setstr0(quenlet_string_t *str, const char *val, size_t len,
                           uint8_t *errcode_ptr);

// Resizes the string to NEWLEN characters, zero-filling new ones and
// writing the 0 byte after them. Returns 0, or -1 with *errcode_ptr set.
int quenlet_string_setlen(quenlet_string_t *str, size_t newlen,
                          uint8_t *errcode_ptr);
