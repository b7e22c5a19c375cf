// The size of the machine's physical memory, used to size memory limits.
// Any thread.
#pragma once

#include <cstddef>

// Stores the physical memory size in bytes in *mem_out and returns 0. When
// the system cannot tell, the last successful reading is used (still 0);
// with none, *mem_out is 0 and the result -1.
int get_total_system_memory(size_t *mem_out);
