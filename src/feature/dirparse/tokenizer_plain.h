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
#include <cstddef>
#include <vector>

#include "feature/dirparse/tokenizer.h"

struct smartlist_t;

class plain_tokenizer {
 public:
  // Whether the line at LINE (before EOS) starts the next piece of a text.
  using piece_start_fn = bool (*)(const char *line, const char *eos);

  // Tokenizes [START, END) with TABLE into OUT (empty) exactly as
  // tokenize_string with no flags would, and returns true; or returns
  // false, OUT left empty, when the text is not plain or breaks a rule of
  // TABLE. The tokens and their arguments live in this object until the
  // next call; they hold no keys, so token_clear has nothing to free.
  bool tokenize(const char *start, const char *end, const token_rule_t *table,
                smartlist_t *out);
  // The same over the piece at START: its lines up to the first later one
  // that STARTS_NEXT names, or EOS. *END_OUT receives where the piece
  // ends, taken or not, found in the same pass over the lines.
  bool tokenize_piece(const char *start, const char *eos,
                      const token_rule_t *table, piece_start_fn starts_next,
                      smartlist_t *out, const char **end_out);

 private:
  // A word of the text: offsets from its start of its first byte and of
  // the byte after it, which becomes its NUL.
  struct word {
    size_t start, end;
  };
  const char *read_line(const char *start, const char *line, const char *eos,
                        const token_rule_t *table);
  bool obeys_counts(const token_rule_t *table) const;
  void hand_out(const char *start, const char *end, smartlist_t *out);

  // Items read, by keyword; back to zero between calls.
  std::array<int, NIL_> counts_{};
  std::vector<word> words_;
  std::vector<char> text_;  // the text, words ended in place by NULs
  std::vector<char *> args_;
  std::vector<directory_token_t> tokens_;
  size_t n_tokens_ = 0;
};
