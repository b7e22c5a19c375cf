/*
 * Selects the nth smallest element by sorting the caller's whole array and indexing it. The typed
 * functions only instantiate one template.
 */
#include "lib/intmath/order.h"

#include <cstdlib>

#include "lib/err/util_bug.h"

namespace {

// Compares instead of subtracting, since a difference could overflow or be cut when turned into an
// int.
template <typename T>
int compare_ascending(const void *a, const void *b) {
  const T x = *static_cast<const T *>(a);
  const T y = *static_cast<const T *>(b);
  if (x < y)
    return -1;
  if (x > y)
    return 1;
  return 0;
}

// qsort tolerates the inconsistent order NaN gives doubles; std::sort
// would not.
template <typename T>
T find_nth(T *array, int n_elements, int nth) {
  vek_assert(nth >= 0);
  // Also rejects an empty array, for which no nth is valid.
  vek_assert(nth < n_elements);
  qsort(array, size_t(n_elements), sizeof(T), compare_ascending<T>);
  return array[nth];
}

}  // namespace

int find_nth_int(int *array, int n_elements, int nth) {
  return find_nth(array, n_elements, nth);
}
time_t find_nth_time(time_t *array, int n_elements, int nth) {
  return find_nth(array, n_elements, nth);
}
double find_nth_double(double *array, int n_elements, int nth) {
  return find_nth(array, n_elements, nth);
}
uint32_t find_nth_uint32(uint32_t *array, int n_elements, int nth) {
  return find_nth(array, n_elements, nth);
}
int32_t find_nth_int32(int32_t *array, int n_elements, int nth) {
  return find_nth(array, n_elements, nth);
}
long find_nth_long(long *array, int n_elements, int nth) {
  return find_nth(array, n_elements, nth);
}
