/*
 * Computes physical memory as page count times page size and keeps the last nonzero result in an
 * atomic for use when a later reading fails.
 */
#include "lib/meminfo/meminfo.h"

#include <unistd.h>

#include <atomic>

#include "lib/meminfo/meminfo_internal.h"

namespace {

std::atomic<uint64_t> last_reading{0};

// Physical memory in bytes, or 0 when the system cannot tell.
uint64_t read_physical_memory(void) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  // A sysconf failure is -1, which would become a huge number once cast to unsigned.
  if (pages <= 0 || page_size <= 0)
    return 0;
  uint64_t bytes;
  if (__builtin_mul_overflow(uint64_t(pages), uint64_t(page_size), &bytes))
    return 0;
  return bytes;
}

}  // namespace

int total_system_memory_from_reading(uint64_t reading, size_t *mem_out) {
  if (reading != 0)
    last_reading = reading;
  // Reads the cache, so another thread's newer reading may be returned.
  const uint64_t known = last_reading;
  *mem_out = size_t(known);
  return known ? 0 : -1;
}

int get_total_system_memory(size_t *mem_out) {
  return total_system_memory_from_reading(read_physical_memory(), mem_out);
}
