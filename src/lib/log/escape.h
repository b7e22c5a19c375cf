// Escaping untrusted text for log lines: the text in double quotes with
// C-style escapes, so that a hostile peer cannot forge or break up lines.
#pragma once

#include <cstddef>

// A new string: S in double quotes with \t, \n, \r, \", \', \\ escaped and
// every other byte outside 32..126 written as \ooo. NULL gives "(null)".
// The caller frees it. Any thread.
char *esc_for_log(const char *s);
// The same for the first LEN bytes of S, every one of them (a NUL is
// written as \000).
char *esc_for_log_len(const char *s, size_t len);

// esc_for_log(S) kept in a slot of the calling thread: the result stays
// valid until this thread's next call. escaped(NULL) frees the slot and
// returns NULL. Any thread; each thread's slot is freed when it ends (and by
// the logging subsystem's thread clean-up).
const char *escaped(const char *s);
