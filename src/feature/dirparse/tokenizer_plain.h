// Tokenizing text whose lines are all plain: a keyword of the table, then
// arguments split by single spaces, printable ASCII without a comment
// mark, no object, no "opt" prefix, every line ended by a newline. A
// consensus writes its thousands of entries this way, and reading them
// without the general tokenizer's arena, per-line copies and whitespace
// rules is most of what a consensus parse costs beyond its digests.
// Anything else (and anything a table rule refuses) is declined and left
// to tokenize_string, which alone reports what is wrong. One per parse;
// main thread, or any thread with its own.
#pragma once

#include <array>
#include <vector>

#include "feature/dirparse/tokenizer.h"

struct smartlist_t;

class plain_tokenizer {
 public:
  // Tokenizes [START, END) with TABLE into OUT (empty) exactly as
  // tokenize_string with no flags would, and returns true; or returns
  // false, OUT left empty, when the text is not plain or breaks a rule of
  // TABLE. The tokens and their arguments live in this object until the
  // next call; they hold no keys, so token_clear has nothing to free.
  bool tokenize(const char *start, const char *end, const token_rule_t *table,
                smartlist_t *out);

 private:
  bool read_lines(const token_rule_t *table);
  bool obeys_counts(const token_rule_t *table) const;

  // Items read, by keyword; back to zero between calls.
  std::array<int, NIL_> counts_{};
  std::vector<char> text_;  // the text, words ended in place by NULs
  std::vector<char *> args_;
  std::vector<directory_token_t> tokens_;
  size_t n_tokens_ = 0;
};
