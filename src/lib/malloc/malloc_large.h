// How the system allocator places large blocks. Call once, early in the
// main thread, before other threads start.
#pragma once

// Gives every block of a megabyte or more a mapping of its own, returned
// to the system as soon as it is freed.
void vek_malloc_map_large_blocks(void);
