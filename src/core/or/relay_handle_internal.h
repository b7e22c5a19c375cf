// What relay-message handling counts, for statistics and tests.
#pragma once

#include <cstdint>

// EXTEND and EXTEND2 messages seen since start, and those refused for not
// arriving in RELAY_EARLY.
struct relay_extend_counts_t {
  uint64_t seen = 0;
  uint64_t refused_not_early = 0;
};
relay_extend_counts_t relay_extend_counts();
