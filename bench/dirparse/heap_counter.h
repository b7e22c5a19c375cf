// A counting allocator for benchmarks: every malloc, calloc, realloc and
// free of the process passes through it (through the sanitizer's hooks
// when the bench runs under AddressSanitizer, else by replacing the C
// library's entry points), so a benchmark can read the peak of live heap
// bytes over a stretch of code. Single-threaded use.
#pragma once

#include <cstddef>

// Starts a measurement: the peak restarts at the live bytes of now.
void heap_counter_reset_peak(void);
// The highest live heap bytes since the reset, above the live bytes at
// the reset; -1 when allocations cannot be counted.
long heap_counter_peak_above_reset(void);
