// Whitespace and comment skipping for the line-oriented text formats.
#include <cstring>

#include "lib/err/vekerr.h"
#include "lib/string/util_string.h"

namespace {

bool is_blank_no_nl(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_blank(char c) { return is_blank_no_nl(c) || c == '\n'; }

// The characters that end a word, by byte: the tokenizers ask once per
// character of every keyword and argument.
constexpr auto kEndsWord = [] {
  // Filled at compile time. Both filling and lookup index through unsigned char, because a plain
  // char above 127 may be negative and would fall outside the table.
  struct table {
    bool v[256] = {};
  } t;
  for (const char c : {'\0', '#', ' ', '\t', '\r', '\n'})
    t.v[static_cast<unsigned char>(c)] = true;
  return t;
}();
bool ends_word(char c) { return kEndsWord.v[static_cast<unsigned char>(c)]; }

}  // namespace

const char *eat_whitespace(const char *s) {
  raw_assert(s);
  for (;;) {
    if (is_blank(*s)) {
      ++s;
    } else if (*s == '#') {
      // The newline itself is left for the next turn, which skips it as a blank, so "# a\n b" ends
      // at "b". A comment ended by the NUL returns the NUL.
      while (*s && *s != '\n')
        ++s;
    } else {
      return s;
    }
  }
}

const char *eat_whitespace_eos(const char *s, const char *eos) {
  raw_assert(s);
  raw_assert(eos && s <= eos);
  while (s < eos) {
    if (is_blank(*s)) {
      ++s;
    } else if (*s == '#') {
      // A NUL inside the range also ends the comment, and the outer loop then stops on it, short
      // of EOS.
      while (s < eos && *s && *s != '\n')
        ++s;
    } else {
      break;
    }
  }
  return s;
}

const char *eat_whitespace_no_nl(const char *s) {
  raw_assert(s);
  while (is_blank_no_nl(*s))
    ++s;
  return s;
}

const char *eat_whitespace_eos_no_nl(const char *s, const char *eos) {
  raw_assert(s);
  raw_assert(eos && s <= eos);
  // The bound is tested before the byte, so *EOS is never read.
  while (s < eos && is_blank_no_nl(*s))
    ++s;
  return s;
}

const char *find_whitespace(const char *s) {
  raw_assert(s);
  // NUL is in the table, so the terminator stops this loop without a test of its own.
  while (!ends_word(*s))
    ++s;
  return s;
}

const char *find_whitespace_eos(const char *s, const char *eos) {
  raw_assert(s);
  raw_assert(eos && s <= eos);
  while (s < eos && !ends_word(*s))
    ++s;
  return s;
}

const char *find_str_at_start_of_line(const char *haystack,
                                      const char *prefix) {
  size_t len = strlen(prefix);
  for (;;) {
    if (!strncmp(haystack, prefix, len))
      return haystack;
    haystack = strchr(haystack, '\n');
    // Steps just past the newline; if the text ends there, no further line is tried.
    if (!haystack || !*++haystack)
      return nullptr;
  }
}
