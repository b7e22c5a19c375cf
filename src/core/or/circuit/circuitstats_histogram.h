// Views of the build-time ring shared by the model and its state-file
// lines: the histogram, the longest build and the abandoned count. Main
// thread only; results are owned by the caller.
#pragma once

#include <cstdint>
#include <vector>

#include "core/or/circuit/circuitstats.h"

// One non-empty histogram bin: its index (build time / CBT_BIN_WIDTH) and
// how many ring samples fall in it.
struct cbt_bin_t {
  uint32_t bin;
  uint32_t count;
};

// The non-empty bins of CBT's completed builds, in increasing bin order.
// Sparse, so a single absurd sample costs one entry, not a bin per 10 ms.
std::vector<cbt_bin_t> circuit_build_times_histogram(
    const circuit_build_times_t *cbt);
// The midpoint of BIN, ms.
inline uint32_t cbt_bin_to_ms(uint32_t bin) {
  return bin * CBT_BIN_WIDTH + CBT_BIN_WIDTH / 2;
}
// The longest completed build in the ring, ms; 0 when there is none.
uint32_t circuit_build_times_max(const circuit_build_times_t *cbt);
// Abandoned samples in the ring.
int circuit_build_times_count_abandoned(const circuit_build_times_t *cbt);
