/*
 * Feeds memory readings to the cache by hand, where zero means a failed reading, then asks for the
 * machine's real figure.
 */
#include "lib/meminfo/meminfo.h"

#include <gtest/gtest.h>

#include "lib/meminfo/meminfo_internal.h"

namespace {

// The cache is process-wide: the order of these steps matters.
TEST(Meminfo, CachesTheLastGoodReading) {
  // Starts at 1 so that the zero below proves a failed call writes its output.
  size_t mem = 1;
  EXPECT_EQ(-1, total_system_memory_from_reading(0, &mem))
      << "no reading yet";
  EXPECT_EQ(0u, mem);
  EXPECT_EQ(0, total_system_memory_from_reading(4096, &mem));
  EXPECT_EQ(4096u, mem);
  EXPECT_EQ(0, total_system_memory_from_reading(0, &mem)) << "failed reading";
  EXPECT_EQ(4096u, mem);

  EXPECT_EQ(0, get_total_system_memory(&mem));
  EXPECT_GT(mem, size_t(16) << 20) << "a real machine has more than 16 MB";
}

}  // namespace
