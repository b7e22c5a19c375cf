// Comparing a NUL-terminated string with a name without measuring it
// first, for short names tried against many candidates (keywords, flags).
// Reentrant; any thread.
#pragma once

#include <cstddef>
#include <string_view>

// Whether S is exactly TEXT (which holds no NUL): the first mismatch, S's
// NUL at the latest, stops the comparison.
inline bool str_is(const char *s, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (s[i] != text[i])
      return false;
  }
  return s[text.size()] == '\0';
}
