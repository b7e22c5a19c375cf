// Reading a passphrase from the controlling terminal without echo. Blocks;
// call from the main thread only.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Prints PROMPT and reads one line into OUTPUT (BUFLEN bytes, at least 1),
// NUL-terminated and without the newline. Returns its length, or -1 when
// reading fails. A BUFLEN of 0 or above SSIZE_MAX ends the process.
ssize_t vek_getpass(const char *prompt, char *output, size_t buflen);
