// The name of the operating system the process runs on. Any thread.
#pragma once

// The system name field of uname (for example "Linux"), or "Unknown
// platform" when uname fails. Computed once; the same static buffer is
// returned on every call.
const char *get_uname(void);
