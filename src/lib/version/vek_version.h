// Version strings of the program and of the compiler that built it.
// Constant data; any thread.
#pragma once

// The full version ("0.4.9.18"; no build identifier is appended).
const char *get_version(void);
// The short version ("0.4.9.18").
const char *get_short_version(void);
// The compiler that built this binary: its name ("gcc" or "clang") and its
// version ("12.2.0"), for "--version".
const char *get_compiler_name(void);
const char *get_compiler_version(void);
