#include "feature/dirparse/tokenizer_plain.h"

#include <array>
#include <cstring>
#include <string_view>

#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Bytes a plain word may hold: printable ASCII but the space and the
// comment mark, so no byte the general tokenizer treats apart.
constexpr auto kWordByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 0x7f; ++c)
    t[size_t(c)] = c != '#';
  return t;
}();

bool word_byte(char c) { return kWordByte[static_cast<unsigned char>(c)]; }

// WORD is never empty: a line starts with a word byte or is declined.
const token_rule_t *find_rule(const token_rule_t *table,
                              std::string_view word) {
  for (const token_rule_t *r = table; r->t; ++r) {
    if (r->t[0] == word[0] && word == r->t)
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
  if (!read_lines(table) || !obeys_counts(table))
    return false;
  for (size_t i = 0; i < n_tokens_; ++i)
    smartlist_add(out, &tokens_[i]);
  return true;
}

bool plain_tokenizer::read_lines(const token_rule_t *table) {
  n_tokens_ = 0;
  counts_.fill(0);
  size_t n_args = 0;
  char *p = text_.data();
  char *const stop = p + text_.size();
  while (p < stop) {
    auto *eol = static_cast<char *>(memchr(p, '\n', size_t(stop - p)));
    if (size_t(eol - p) > MAX_LINE_LENGTH)
      return false;
    char *q = p;
    while (q < eol && word_byte(*q))
      ++q;
    const std::string_view word(p, size_t(q - p));
    const token_rule_t *rule = word.empty() ? nullptr : find_rule(table, word);
    if (!rule || word == "opt" || !plain_rule(rule) ||
        rule - table >= kMaxRules)
      return false;
    ++counts_[size_t(rule - table)];
    *eol = '\0';
    char **args = &args_[n_args];
    int n = 0;
    if (q < eol) {
      if (*q != ' ')
        return false;
      char *const rest = ++q;
      for (;;) {
        char *const w = q;
        while (q < eol && word_byte(*q))
          ++q;
        if (q == w)  // two spaces, a trailing space or an odd byte
          return false;
        if (!rule->concat_args) {
          if (n == MAX_ARGS)
            return false;
          args[n++] = w;
        }
        if (q == eol)
          break;
        if (*q != ' ')
          return false;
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
    n_args += size_t(n);
    p = eol + 1;
  }
  return n_tokens_ > 0;
}

bool plain_tokenizer::obeys_counts(const token_rule_t *table) const {
  for (const token_rule_t *r = table; r->t; ++r) {
    int count = 0;  // items of every row with this keyword's identifier
    for (const token_rule_t *same = table; same->t; ++same)
      count += same->v == r->v ? counts_[size_t(same - table)] : 0;
    if (count < r->min_cnt || count > r->max_cnt)
      return false;
    if (r->pos == AT_START && tokens_[0].tp != r->v)
      return false;
    if (r->pos == AT_END && tokens_[n_tokens_ - 1].tp != r->v)
      return false;
  }
  return true;
}
