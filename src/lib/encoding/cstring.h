// C-style quoted strings: "..." with backslash escapes for control
// characters, quotes and arbitrary bytes (\n \r \t \" \' \\ \xHH and one
// to three octal digits). Used in configuration values and key-value lines.
// Reentrant; any thread.
#pragma once

#include <cstddef>

// Decodes the quoted string that starts at s (which must be a double
// quote). Returns the position just after the closing quote and sets
// *result to a new NUL-terminated string, which may hold NUL bytes from
// escapes; *size_out (may be null) counts them. Returns NULL, with *result
// untouched, for a missing closing quote (a NUL or newline comes first), an
// unknown escape, or an octal escape of 256 or more.
const char *unescape_string(const char *s, char **result, size_t *size_out);
