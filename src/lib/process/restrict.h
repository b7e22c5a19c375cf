// Process resource settings: memory locking against paging, the open-file
// limit (and the socket maximum derived from it), and debugger attachment.
// Main thread only, during start-up and reconfiguration.
#pragma once

#include <sys/resource.h>

// Descriptors kept back from the open-file limit for logs and files.
inline constexpr int ULIMIT_BUFFER = 32;

// Locks all current and future pages, raising the locked-memory limit first.
// 0 locked, -1 failed, 1 when already attempted (nothing done).
int vek_mlockall(void);
// Raises the soft open-file limit to the hard limit, which must be at least
// limit (ConnLimit). *max_out and the socket maximum become the usable
// number of descriptors. 0, or -1 after a warning.
int set_max_file_descriptors(rlim_t limit, int *max_out);
// Forbids debuggers from attaching: not available here, so -1.
int vek_disable_debugger_attach(void);
