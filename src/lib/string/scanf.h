// A restricted sscanf of our own with exact, overflow-checked conversions
// (the libc one skips blanks implicitly and overflows silently).
//
// Rules: a format character other than '%' must equal the next input
// character (a blank matches exactly one blank; nothing is skipped). A
// conversion is "%" [width] ["l"] one of:
//   %%  a literal '%'            %c  one character (no width, no "l")
//   %d  [-]digits -> int/long    %u  digits -> unsigned / unsigned long
//   %x  hex digits -> unsigned / unsigned long
//   %Ns up to N non-blank characters into a buffer of N+1 bytes (width
//       required); an empty match still counts
//   %lf [-]digits[.digits] -> double
// The width (1..9999, default 9999) counts the sign and the decimal point.
// A value that overflows its type ends the scan. Reentrant; any thread.
#pragma once

#include <cstdarg>

// Returns the number of conversions stored before the format ended or the
// input stopped matching, or -1 for a format that is not supported.
int vek_sscanf(const char *buf, const char *pattern, ...)
    __attribute__((format(scanf, 2, 3)));
int vek_vsscanf(const char *buf, const char *pattern, va_list ap)
    __attribute__((format(scanf, 2, 0)));
