// Control-protocol quoted strings: "..." in which a backslash protects the
// next character and nothing more ("\n" is the letter n). Reentrant; any
// thread.
#pragma once

#include <cstddef>

// Decodes the quoted string at start, reading at most in_len_max bytes.
// Returns the position just after the closing quote, with *out a new
// NUL-terminated string of *out_len bytes (every backslash removed, the
// character after it kept). NULL when start is not a quote, when fewer
// than 2 bytes are available, or when the text ends before a closing quote
// (a backslash as the last byte included).
const char *decode_qstring(const char *start, size_t in_len_max, char **out,
                           size_t *out_len);
