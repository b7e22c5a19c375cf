#include "feature/dirparse/tokenizer_plain.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/str_is.h"

namespace {

// Whether byte B is one a plain text may not hold: below the space but
// the newline, above printable ASCII, or the comment mark.
bool odd_byte(unsigned char b) {
  return (uint8_t(b - 0x20) > 0x5e && b != '\n') || b == '#';
}

// Whether every byte of [P, P + N) is printable ASCII, a space or a
// newline, and none is the comment mark: then no byte is one the general
// tokenizer treats apart but the spaces and newlines read here. Sixteen
// bytes at a time: this pass reads every byte of the consensus.
bool plain_bytes(const char *p, size_t n) {
  using bytes16 = uint8_t __attribute__((vector_size(16)));
  using flags16 = int8_t __attribute__((vector_size(16)));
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
    if (str_is(r->t, word))  // WORD holds no NUL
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

// The end of the word at P: its first byte at or below the space, or
// END. Lines are read where they stand, so within a line that is at the
// latest its newline; a byte other than the space or newline there makes
// the text not plain, which plain_bytes tells once the piece's end is
// known. Eight bytes at a time while they lie before END: the high bit of
// (x - 0x21 in each byte) & ~x marks bytes below 0x21, exactly at the
// first one (a borrow only starts at such a byte and runs upward), never
// at a byte from 0x80 up.
const char *word_end(const char *p, const char *end) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  // The lowest set bit is the first byte only in little-endian order.
  while (std::endian::native == std::endian::little && end - p >= 8) {
    uint64_t x;
    memcpy(&x, p, sizeof(x));
    const uint64_t below = (x - kOnes * 0x21) & ~x & kHigh;
    if (below)
      return p + (__builtin_ctzll(below) >> 3);
    p += 8;
  }
  while (p < end && static_cast<unsigned char>(*p) > ' ')
    ++p;
  return p;
}

}  // namespace

bool plain_tokenizer::tokenize(const char *start, const char *end,
                               const token_rule_t *table, smartlist_t *out) {
  const char *piece_end = nullptr;
  return tokenize_piece(start, end, table, nullptr, out, &piece_end);
}

bool plain_tokenizer::tokenize_piece(const char *start, const char *eos,
                                     const token_rule_t *table,
                                     piece_start_fn starts_next,
                                     smartlist_t *out,
                                     const char **end_out) {
  n_tokens_ = 0;
  words_.clear();
  bool plain = true;
  const char *p = start, *end = eos;
  while (p < eos) {
    const char *nl = plain ? read_line(start, p, eos, table) : nullptr;
    if (!nl) {
      // Not plain: only the piece's end is still wanted.
      plain = false;
      nl = static_cast<const char *>(memchr(p, '\n', size_t(eos - p)));
      if (!nl)
        break;
    }
    p = nl + 1;
    if (starts_next && p < eos && starts_next(p, eos)) {
      end = p;
      break;
    }
  }
  *end_out = end;
  const bool taken = plain && n_tokens_ > 0 &&
                     plain_bytes(start, size_t(end - start)) &&
                     obeys_counts(table);
  for (size_t i = 0; i < n_tokens_; ++i)
    counts_[tokens_[i].tp] = 0;
  if (!taken)
    return false;
  hand_out(start, end, out);
  return true;
}

// Whether the rest of a line, TEXT, splits into words at its spaces with
// none empty: it neither starts nor ends with a space and holds no two in
// a row. (Any other byte at or below the space leaves the text not plain,
// which plain_bytes tells.) Sixteen neighbouring pairs at a time: these
// are the long lines of an entry.
bool single_spaced(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ')
    return false;
  using bytes16 = uint8_t __attribute__((vector_size(16)));
  using flags16 = int8_t __attribute__((vector_size(16)));
  const char *const p = text.data();
  const size_t pairs = text.size() - 1;  // the pair at I is bytes I, I + 1
  if (pairs < 16) {
    bool doubled = false;
    for (size_t i = 0; i < pairs; ++i)
      doubled |= p[i] == ' ' && p[i + 1] == ' ';
    return !doubled;
  }
  flags16 doubled{};
  // The last sixteen pairs are read apart, overlapping the others.
  for (size_t i = 0; i < pairs; i += 16) {
    const size_t at = std::min(i, pairs - 16);
    bytes16 first, second;
    memcpy(&first, p + at, sizeof(first));
    memcpy(&second, p + at + 1, sizeof(second));
    doubled |= (first == uint8_t(' ')) & (second == uint8_t(' '));
  }
  uint64_t halves[2];
  memcpy(halves, &doubled, sizeof(halves));
  return !(halves[0] | halves[1]);
}

// Reads the line at LINE of the text at START into the next token and its
// words, and returns its newline; null when it is not plain (a last line
// without a newline never is: only a newline ends a line's last word).
const char *plain_tokenizer::read_line(const char *start, const char *line,
                                       const char *eos,
                                       const token_rule_t *table) {
  const char *q = word_end(line, eos);
  if (q == eos)
    return nullptr;
  const std::string_view word(line, size_t(q - line));
  const token_rule_t *rule = word.empty() ? nullptr : find_rule(table, word);
  if (!rule || word == "opt" || !plain_rule(rule))
    return nullptr;
  const auto offset = [start](const char *at) { return size_t(at - start); };
  int n = 0;
  const char *eol = q;
  if (rule->concat_args && *q != '\n') {
    // One argument, the rest of the line: only its spacing is checked.
    const char *const rest = q + 1;
    eol = static_cast<const char *>(memchr(rest, '\n', size_t(eos - rest)));
    if (!eol || !single_spaced(std::string_view(rest, size_t(eol - rest))))
      return nullptr;
    words_.push_back({offset(rest), offset(eol)});
    ++n;
  } else if (*q != '\n') {
    for (++q;; ++q) {
      const char *const w = q;
      q = word_end(q, eos);
      if (q == w || q == eos)  // two spaces, a trailing space, an odd byte
        return nullptr;        // or no newline
      if (n == MAX_ARGS)
        return nullptr;
      words_.push_back({offset(w), offset(q)});
      ++n;
      if (*q == '\n')
        break;
    }
    eol = q;
  } else if (rule->concat_args) {
    words_.push_back({offset(eol), offset(eol)});  // the empty rest
    ++n;
  }
  if (size_t(eol - line) > MAX_LINE_LENGTH || n < rule->min_args ||
      n > rule->max_args)
    return nullptr;
  if (n_tokens_ == tokens_.size())
    tokens_.resize(2 * n_tokens_ + 16);
  directory_token_t &tok = tokens_[n_tokens_++];
  tok = directory_token_t{};
  tok.tp = rule->v;
  tok.n_args = n;
  ++counts_[rule->v];
  return eol;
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

// Copies [START, END) once, ends every word in place, and hands out the
// tokens with their arguments.
void plain_tokenizer::hand_out(const char *start, const char *end,
                               smartlist_t *out) {
  text_.assign(start, end);
  char *const base = text_.data();
  if (args_.size() < words_.size())
    args_.resize(words_.size());
  for (size_t i = 0; i < words_.size(); ++i) {
    base[words_[i].end] = '\0';
    args_[i] = base + words_[i].start;
  }
  size_t next_arg = 0;
  for (size_t i = 0; i < n_tokens_; ++i) {
    tokens_[i].args = args_.data() + next_arg;
    next_arg += size_t(tokens_[i].n_args);
    smartlist_add(out, &tokens_[i]);
  }
}
