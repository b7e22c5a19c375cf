// Test helper: how often a text occurs in a log or an answer, counting
// occurrences that do not overlap. Header-only.
#pragma once

#include <string_view>

inline int count_of(std::string_view text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}
