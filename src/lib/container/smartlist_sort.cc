// Sorting, de-duplication, run counting and binary search of lists.
#include <cstdlib>
#include <cstring>

#include "lib/container/smartlist.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

// The arguments point at list slots, not at the strings, hence the extra dereference before
// strcmp.
int compare_strings(const void **a, const void **b) {
  return strcmp(static_cast<const char *>(*a), static_cast<const char *>(*b));
}

int compare_pointers(const void **a, const void **b) {
  // Compared as integers because ordering unrelated pointers with < is unspecified. The result is
  // chosen, not subtracted, as an address difference may not fit an int.
  auto x = reinterpret_cast<uintptr_t>(*a);
  auto y = reinterpret_cast<uintptr_t>(*b);
  return x < y ? -1 : x > y ? 1 : 0;
}

template <size_t N>
int compare_digests(const void **a, const void **b) {
  return vek_memcmp(*a, *b, N);
}

}  // namespace

void smartlist_sort(smartlist_t *sl, smartlist_cmp_fn compare) {
  vek_assert(sl);
  if (!sl->num_used)
    return;
  // qsort passes pointers to array elements, which here are the slots, so the comparator needs
  // only a cast.
  qsort(sl->list, static_cast<size_t>(sl->num_used), sizeof(void *),
        reinterpret_cast<int (*)(const void *, const void *)>(compare));
}

void smartlist_sort_strings(smartlist_t *sl) {
  smartlist_sort(sl, compare_strings);
}
void smartlist_sort_pointers(smartlist_t *sl) {
  smartlist_sort(sl, compare_pointers);
}
void smartlist_sort_digests(smartlist_t *sl) {
  smartlist_sort(sl, compare_digests<20>);
}
void smartlist_sort_digests256(smartlist_t *sl) {
  smartlist_sort(sl, compare_digests<32>);
}

void smartlist_uniq(smartlist_t *sl, smartlist_cmp_fn compare,
                    void (*free_fn)(void *elt)) {
  vek_assert(sl);
  // Each element is compared with the last one kept, and i stays put after a deletion because the
  // next element slides into slot i. From a, a, a, b the first a and b remain.
  for (int i = 1; i < sl->num_used;) {
    if (compare(const_cast<const void **>(&sl->list[i - 1]),
                const_cast<const void **>(&sl->list[i])) == 0) {
      if (free_fn)
        free_fn(sl->list[i]);
      smartlist_del_keeporder(sl, i);
    } else {
      ++i;
    }
  }
}

void smartlist_uniq_strings(smartlist_t *sl) {
  smartlist_uniq(sl, compare_strings, vek_free_);
}
void smartlist_uniq_digests(smartlist_t *sl) {
  smartlist_uniq(sl, compare_digests<20>, vek_free_);
}
void smartlist_uniq_digests256(smartlist_t *sl) {
  smartlist_uniq(sl, compare_digests<32>, vek_free_);
}

// Runs of equal adjacent elements; a run at least as long as the best so
// far replaces it, so the last of equally long runs wins.
void *smartlist_get_most_frequent_(const smartlist_t *sl,
                                   smartlist_cmp_fn compare, int *count_out) {
  vek_assert(sl);
  void *best = nullptr;
  int best_len = 0;
  int run_start = 0;
  // Goes one past the last index so that the end of the list closes the final run; the length test
  // comes first and keeps compare off that slot. For a, a, b, c, c the runs close at 1 < i = 2, 3
  // and 5, and c wins with count 2. An empty list leaves NULL and 0.
  for (int i = 1; i <= sl->num_used; ++i) {
    bool run_ends =
        i == sl->num_used ||
        compare(const_cast<const void **>(&sl->list[run_start]),
                const_cast<const void **>(&sl->list[i])) != 0;
    if (!run_ends)
      continue;
    if (i - run_start >= best_len) {
      best = sl->list[run_start];
      best_len = i - run_start;
    }
    run_start = i;
  }
  if (count_out)
    *count_out = best_len;
  return best;
}

const char *smartlist_get_most_frequent_string(const smartlist_t *sl) {
  return smartlist_get_most_frequent_string_(sl, nullptr);
}

const char *smartlist_get_most_frequent_string_(const smartlist_t *sl,
                                                int *count_out) {
  return static_cast<const char *>(
      smartlist_get_most_frequent_(sl, compare_strings, count_out));
}

const uint8_t *smartlist_get_most_frequent_digest256(const smartlist_t *sl) {
  return static_cast<const uint8_t *>(
      smartlist_get_most_frequent_(sl, compare_digests<32>, nullptr));
}

int smartlist_bsearch_idx(const smartlist_t *sl, const void *key,
                          smartlist_bsearch_cmp_fn compare, int *found_out) {
  vek_assert(sl);
  vek_assert(compare);
  vek_assert(found_out);
  *found_out = 0;
  if (sl->num_used == 0)
    return 0;
  auto slot = [sl](int i) { return const_cast<const void **>(&sl->list[i]); };
  int lo = 0, hi = sl->num_used - 1;
  // Slots below lo sort before KEY and slots above hi after it. Searching 10, 20, 30 for 25 probes
  // slots 1 and 2 and ends with lo = 2, the insertion index. Among duplicates the hit need not be
  // the first: three equal elements give slot 1.
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    int cmp = compare(key, slot(mid));
    if (cmp == 0) {
      *found_out = 1;
      return mid;
    }
    if (cmp > 0) {
      lo = mid + 1;
    } else if (mid == 0) {
      return 0;
    } else {
      hi = mid - 1;
    }
  }
  vek_assert(lo == hi + 1);
  vek_assert(lo <= sl->num_used);
  // One more comparison confirms that KEY belongs just before slot lo, or after the last element;
  // a list not sorted by COMPARE can fail here.
  if (lo < sl->num_used)
    vek_assert(compare(key, slot(lo)) < 0);
  else
    vek_assert(compare(key, slot(sl->num_used - 1)) > 0);
  return lo;
}

void *smartlist_bsearch(const smartlist_t *sl, const void *key,
                        smartlist_bsearch_cmp_fn compare) {
  int found = 0;
  int idx = smartlist_bsearch_idx(sl, key, compare, &found);
  // On a miss idx is an insertion point and may equal the length, so found decides whether the
  // slot may be read.
  return found ? sl->list[idx] : nullptr;
}
