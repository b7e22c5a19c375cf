// Order statistics: the NTH smallest element of an array (a lower median
// is nth = (n - 1) / 2). The array is sorted in place into ascending order
// and left sorted. NTH must lie in [0, N_ELEMENTS) (fatal otherwise).
// For doubles, NaN compares equal to everything. Caller-owned arrays; any
// thread.
#pragma once

#include <cstdint>
#include <ctime>

int find_nth_int(int *array, int n_elements, int nth);
time_t find_nth_time(time_t *array, int n_elements, int nth);
double find_nth_double(double *array, int n_elements, int nth);
uint32_t find_nth_uint32(uint32_t *array, int n_elements, int nth);
int32_t find_nth_int32(int32_t *array, int n_elements, int nth);
long find_nth_long(long *array, int n_elements, int nth);
