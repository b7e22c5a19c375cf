// The name and version of the C library, for the start-up notice and bug
// reports. Constant strings; any thread.
#pragma once

// "glibc".
const char *vek_libc_get_name(void);
// The version of the C library the process runs with (for example "2.36").
const char *vek_libc_get_version_str(void);
// The version of the C library headers the program was built with.
const char *vek_libc_get_header_version_str(void);
