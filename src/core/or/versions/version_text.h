// Whitespace scanning inside version strings and platform lines, where a
// space, tab or line break ends a word ('#' is an ordinary character).
// Pure; any thread.
#pragma once

#include "lib/string/compat_ctype.h"

// The first non-space character at or after S.
inline const char *version_skip_space(const char *s) {
  while (vek_isspace(*s))
    ++s;
  return s;
}

// The first space or the terminating NUL at or after S.
inline const char *version_find_space(const char *s) {
  while (*s && !vek_isspace(*s))
    ++s;
  return s;
}
