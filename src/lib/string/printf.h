// Bounded formatted output that always terminates its buffer, and formatted
// output into new allocations that cannot fail. printf semantics of the
// platform. Reentrant; any thread.
#pragma once

#include <cstdarg>
#include <cstddef>

// Formats into BUF of SIZE bytes; the last byte is always NUL. Returns the
// formatted length, or -1 when the output was truncated (the truncated text
// stays in BUF), when formatting failed, or when SIZE is 0 or at least
// SIZE_T_CEILING (nothing is written then).
int vek_snprintf(char *buf, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int vek_vsnprintf(char *buf, size_t size, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Formats into a new string stored in *strp (free with vek_free) and
// returns its length. Never fails: a formatting failure ends the process
// with a raw assertion.
int vek_asprintf(char **strp, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// As vek_asprintf, but a failure returns -1 with *strp set to NULL.
int vek_vasprintf(char **strp, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
