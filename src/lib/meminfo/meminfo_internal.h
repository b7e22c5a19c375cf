// Inside get_total_system_memory: the caching step, exposed so that tests
// can feed it a failed reading.
#pragma once

#include <cstddef>
#include <cstdint>

// Applies a reading of the system (0: the system could not tell) to the
// cache and answers as get_total_system_memory does.
int total_system_memory_from_reading(uint64_t reading, size_t *mem_out);
