#include "feature/dirparse/tokenizer_plain.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Whether byte B is one a plain text may not hold: below the space but
// the newline, above printable ASCII, or the comment mark.
bool odd_byte(unsigned char b) {
  return (uint8_t(b - 0x20) > 0x5e && b != '\n') || b == '#';
}

// Whether every byte of TEXT is printable ASCII, a space or a newline, and
// none is the comment mark: then no byte is one the general tokenizer
// treats apart but the spaces and newlines read here. Sixteen bytes at a
// time: this pass reads every byte of the consensus.
bool plain_bytes(const std::vector<char> &text) {
  using bytes16 = uint8_t __attribute__((vector_size(16)));
  using flags16 = int8_t __attribute__((vector_size(16)));
  const char *p = text.data();
  const size_t n = text.size();
  flags16 odd{};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    bytes16 b;
    memcpy(&b, p + i, sizeof(b));
    const bytes16 shifted = b - uint8_t(0x20);
    odd |= ((shifted > uint8_t(0x5e)) & (b != uint8_t('\n'))) |
           (b == uint8_t('#'));
  }
  uint64_t halves[2];
  memcpy(halves, &odd, sizeof(halves));
  if (halves[0] | halves[1])
    return false;
  for (; i < n; ++i) {
    if (odd_byte(static_cast<unsigned char>(p[i])))
      return false;
  }
  return true;
}

// WORD is never empty: a line starts with a word byte or is declined.
const token_rule_t *find_rule(const token_rule_t *table,
                              std::string_view word) {
  for (const token_rule_t *r = table; r->t; ++r) {
    if (r->t[0] == word[0] && !strncmp(r->t, word.data(), word.size()) &&
        r->t[word.size()] == '\0')
      return r;
  }
  return nullptr;
}

// Whether a line of RULE with no object after it is acceptable as it is:
// annotations and items that need an object or key are left to the
// general tokenizer.
bool plain_rule(const token_rule_t *rule) {
  return !rule->is_annotation && rule->os != NEED_OBJ &&
         rule->os != NEED_KEY && rule->os != NEED_KEY_1024;
}

// The end of the word at P: its first space or NUL (each line's newline
// has become a NUL, and plain_bytes left no other byte at or below the
// space).
char *word_end(char *p) {
  while (static_cast<unsigned char>(*p) > ' ')
    ++p;
  return p;
}

}  // namespace

bool plain_tokenizer::tokenize(const char *start, const char *end,
                               const token_rule_t *table, smartlist_t *out) {
  const size_t len = size_t(end - start);
  if (len == 0 || end[-1] != '\n')
    return false;
  text_.assign(start, end);
  // Every line holds at least a keyword byte and its newline, and every
  // argument at least a byte and the space before it.
  tokens_.resize(len / 2);
  args_.resize(len / 2);
  n_tokens_ = 0;
  const bool taken =
      plain_bytes(text_) && read_lines(table) && obeys_counts(table);
  for (size_t i = 0; i < n_tokens_; ++i)
    counts_[tokens_[i].tp] = 0;
  if (!taken)
    return false;
  for (size_t i = 0; i < n_tokens_; ++i)
    smartlist_add(out, &tokens_[i]);
  return true;
}

bool plain_tokenizer::read_lines(const token_rule_t *table) {
  size_t n_args = 0;
  char *p = text_.data();
  char *const stop = p + text_.size();
  while (p < stop) {
    auto *eol = static_cast<char *>(memchr(p, '\n', size_t(stop - p)));
    if (size_t(eol - p) > MAX_LINE_LENGTH)
      return false;
    *eol = '\0';
    char *q = word_end(p);
    const std::string_view word(p, size_t(q - p));
    const token_rule_t *rule = word.empty() ? nullptr : find_rule(table, word);
    if (!rule || word == "opt" || !plain_rule(rule))
      return false;
    char **args = &args_[n_args];
    int n = 0;
    if (q < eol) {
      char *const rest = ++q;
      for (;;) {
        char *const w = q;
        q = word_end(q);
        if (q == w)  // two spaces, a trailing space or an odd byte
          return false;
        if (!rule->concat_args) {
          if (n == MAX_ARGS)
            return false;
          args[n++] = w;
        }
        if (q == eol)
          break;
        if (!rule->concat_args)
          *q = '\0';
        ++q;
      }
      if (rule->concat_args)
        args[n++] = rest;
    } else if (rule->concat_args) {
      args[n++] = eol;  // the empty rest of the line
    }
    if (n < rule->min_args || n > rule->max_args)
      return false;
    directory_token_t &tok = tokens_[n_tokens_++];
    tok = directory_token_t{};
    tok.tp = rule->v;
    tok.n_args = n;
    tok.args = args;
    ++counts_[rule->v];
    n_args += size_t(n);
    p = eol + 1;
  }
  return n_tokens_ > 0;
}

bool plain_tokenizer::obeys_counts(const token_rule_t *table) const {
  for (const token_rule_t *r = table; r->t; ++r) {
    const int count = counts_[r->v];
    if (count < r->min_cnt || count > r->max_cnt)
      return false;
    if (r->pos == AT_START && tokens_[0].tp != r->v)
      return false;
    if (r->pos == AT_END && tokens_[n_tokens_ - 1].tp != r->v)
      return false;
  }
  return true;
}
