// The operations of smartlist_t beyond the core list: string helpers,
// set-like operations, joining, sorting, de-duplication, binary search and
// a binary-heap priority queue whose items remember their own slot.
// Violated preconditions are fatal assertions. Same threading as the list:
// no lock; the list's owner serialises access.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"

// Comparator of two slots (qsort style: pointers to the slots).
using smartlist_cmp_fn = int (*)(const void **a, const void **b);
// Comparator of a search key with a slot.
using smartlist_bsearch_cmp_fn = int (*)(const void *key, const void **member);
// Comparator of two heap items (the items themselves).
using smartlist_pqueue_cmp_fn = int (*)(const void *a, const void *b);

// Formats with vek_vasprintf and appends the new string (a formatting
// failure is fatal).
void smartlist_add_asprintf(smartlist_t *sl, const char *pattern, ...)
    __attribute__((format(printf, 2, 3)));
void smartlist_add_vasprintf(smartlist_t *sl, const char *pattern,
                             va_list args) __attribute__((format(printf, 2, 0)));

// Reverses the order in place.
void smartlist_reverse(smartlist_t *sl);
// Removes and frees every string equal (strcmp) to S, which must not be
// NULL; order is not kept.
void smartlist_string_remove(smartlist_t *sl, const char *s);

// Searches. A NULL list contains nothing.
int smartlist_contains_string(const smartlist_t *sl, const char *s);
int smartlist_contains_string_case(const smartlist_t *sl, const char *s);
// Index of the first string equal to S / identical pointer; -1 when none.
int smartlist_string_pos(const smartlist_t *sl, const char *s);
int smartlist_pos(const smartlist_t *sl, const void *element);
// 1 when a string of SL is NUM written in decimal.
int smartlist_contains_int_as_string(const smartlist_t *sl, int num);
// Elements point to 20-byte digests; compared in constant time.
int smartlist_contains_digest(const smartlist_t *sl, const char *digest);

// Equality (1 or 0). Two NULL lists are equal; one NULL list is not.
int smartlist_strings_eq(const smartlist_t *a, const smartlist_t *b);
int smartlist_ints_eq(const smartlist_t *a, const smartlist_t *b);
int smartlist_ptrs_eq(const smartlist_t *a, const smartlist_t *b);

// Set-like operations by pointer identity.
// 1 when some element of B is in A.
int smartlist_overlap(const smartlist_t *a, const smartlist_t *b);
// Keeps in A only the elements contained in B (order not kept).
void smartlist_intersect(smartlist_t *a, const smartlist_t *b);
// Removes from A every element of B (order not kept).
void smartlist_subtract(smartlist_t *a, const smartlist_t *b);

// Joins the strings of SL with JOIN between them (and after the last when
// TERMINATE is nonzero). Returns a new string; *len_out (may be NULL)
// receives its length.
char *smartlist_join_strings(const smartlist_t *sl, const char *join,
                             int terminate, size_t *len_out);
// The same with a JOIN_LEN-byte separator that may hold NULs.
char *smartlist_join_strings2(const smartlist_t *sl, const char *join,
                              size_t join_len, int terminate, size_t *len_out);

// Sorting (the C library qsort: not stable).
void smartlist_sort(smartlist_t *sl, smartlist_cmp_fn compare);
void smartlist_sort_strings(smartlist_t *sl);   // strcmp order
void smartlist_sort_pointers(smartlist_t *sl);  // by address
void smartlist_sort_digests(smartlist_t *sl);   // 20-byte values
void smartlist_sort_digests256(smartlist_t *sl);  // 32-byte values

// On a sorted list, removes each element equal to its predecessor (order
// kept), calling FREE_FN (may be NULL) on each removed element.
void smartlist_uniq(smartlist_t *sl, smartlist_cmp_fn compare,
                    void (*free_fn)(void *elt));
// The same for strings / 20-byte / 32-byte digests; removed ones are freed.
void smartlist_uniq_strings(smartlist_t *sl);
void smartlist_uniq_digests(smartlist_t *sl);
void smartlist_uniq_digests256(smartlist_t *sl);

// On a list sorted by COMPARE: the first element of the longest run of
// equal elements (the last such run on a tie), or NULL when empty.
// *count_out (may be NULL) receives the run's length.
void *smartlist_get_most_frequent_(const smartlist_t *sl,
                                   smartlist_cmp_fn compare, int *count_out);
const char *smartlist_get_most_frequent_string(const smartlist_t *sl);
const char *smartlist_get_most_frequent_string_(const smartlist_t *sl,
                                                int *count_out);
const uint8_t *smartlist_get_most_frequent_digest256(const smartlist_t *sl);

// Binary search of a sorted list. Returns the index of an element equal to
// KEY with *found_out = 1, or the index where KEY would be inserted
// (0..length) with *found_out = 0.
int smartlist_bsearch_idx(const smartlist_t *sl, const void *key,
                          smartlist_bsearch_cmp_fn compare, int *found_out);
// The element equal to KEY, or NULL.
void *smartlist_bsearch(const smartlist_t *sl, const void *key,
                        smartlist_bsearch_cmp_fn compare);

// Priority queue: a heap of records that each hold an int at byte offset
// IDX_FIELD_OFFSET (use offsetof); while in the heap it equals the record's
// slot, after removal it is -1. The smallest item is at slot 0.
void smartlist_pqueue_add(smartlist_t *sl, smartlist_pqueue_cmp_fn compare,
                          ptrdiff_t idx_field_offset, void *item);
// Removes and returns the smallest item; the heap must not be empty.
void *smartlist_pqueue_pop(smartlist_t *sl, smartlist_pqueue_cmp_fn compare,
                           ptrdiff_t idx_field_offset);
// Removes ITEM, which must be in the heap.
void smartlist_pqueue_remove(smartlist_t *sl, smartlist_pqueue_cmp_fn compare,
                             ptrdiff_t idx_field_offset, void *item);
// Fatal unless the heap order and every item's index field hold.
void smartlist_pqueue_assert_ok(smartlist_t *sl,
                                smartlist_pqueue_cmp_fn compare,
                                ptrdiff_t idx_field_offset);
