// Tokenizing a document: reading its items, then checking the table's
// annotation, count and position rules over the whole list.
#include <array>
#include <cstring>

#include "feature/dirparse/tokenizer.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/util_string.h"

namespace {

using counts_t = std::array<int, NIL_>;

bool is_annotation(const directory_token_t *tok) {
  return directory_keyword_is_annotation(tok->tp);
}

// The index of the first item that is not an annotation, or -1.
int first_keyword_index(const smartlist_t *out) {
  for (int i = 0; i < smartlist_len(out); ++i) {
    if (!is_annotation(static_cast<directory_token_t *>(smartlist_get(out, i))))
      return i;
  }
  return -1;
}

// Without TS_ANNOTATIONS_OK a single annotation fails the list, tokens from before this call
// included. With it, annotations must form one unbroken run at the front with at least one keyword
// after them, so an empty list fails here too.
int check_annotations(const smartlist_t *out, int flags, int first_new) {
  if (!(flags & TS_ANNOTATIONS_OK)) {
    for (auto *tok : smartlist_items<directory_token_t>(out)) {
      if (is_annotation(tok)) {
        log_warn(LD_DIR, "parse error: no annotations allowed.");
        return -1;
      }
    }
    return 0;
  }
  const int first = first_keyword_index(out);
  if (first < 0) {
    log_warn(LD_DIR, "parse error: item contains only annotations");
    return -1;
  }
  for (int i = first + 1; i < smartlist_len(out); ++i) {
    if (is_annotation(static_cast<directory_token_t *>(smartlist_get(out, i)))) {
      log_warn(LD_DIR, "parse error: Annotations mixed with keywords");
      return -1;
    }
  }
  // FIRST_NEW is the list's length before this call. With two old annotations it is 2; if the new
  // text opens with another annotation, the first keyword lands at 3 and the text is refused.
  if ((flags & TS_NO_NEW_ANNOTATIONS) && first != first_new) {
    log_warn(LD_DIR, "parse error: Unexpected annotations.");
    return -1;
  }
  return 0;
}

int check_rules(const smartlist_t *out, const token_rule_t *table,
                const counts_t &counts) {
  const int first = first_keyword_index(out);
  const int n = smartlist_len(out);
  // The closing row carries NIL_, one past the end of COUNTS, so the loop must stop at the null
  // keyword before using it as an index.
  for (const token_rule_t *r = table; r->t; ++r) {
    if (counts[r->v] < r->min_cnt) {
      log_warn(LD_DIR, "Parse error: missing %s element.", r->t);
      return -1;
    }
    if (counts[r->v] > r->max_cnt) {
      log_warn(LD_DIR, "Parse error: too many %s elements.", r->t);
      return -1;
    }
    // A position rule holds even where min_cnt is 0: a list without the item passes the count test
    // but fails here. Testing FIRST before the lookup keeps -1 from being used as an index.
    if (r->pos == AT_START &&
        (first < 0 ||
         static_cast<directory_token_t *>(smartlist_get(out, first))->tp !=
             r->v)) {
      log_warn(LD_DIR, "Parse error: first item is not %s.", r->t);
      return -1;
    }
    if (r->pos == AT_END &&
        (n == 0 ||
         static_cast<directory_token_t *>(smartlist_get(out, n - 1))->tp !=
             r->v)) {
      log_warn(LD_DIR, "Parse error: last item is not %s.", r->t);
      return -1;
    }
  }
  return 0;
}

}  // namespace

int tokenize_string(memarea_t *area, const char *start, const char *end,
                    smartlist_t *out, const token_rule_t *table, int flags) {
  if (!end) {
    end = start + strlen(start);
  } else if (memchr(start, 0, size_t(end - start))) {
    // Refused before anything is read, so OUT is unchanged. Arguments are kept as NUL-terminated
    // strings, which an inner NUL would cut short.
    log_warn(LD_DIR, "parse error: internal NUL character.");
    return -1;
  }
  counts_t counts{};
  for (auto *tok : smartlist_items<directory_token_t>(out))
    ++counts[tok->tp];
  const int first_new = smartlist_len(out);

  const char *s = start;
  while (s < end) {
    directory_token_t *tok = get_next_token(area, &s, end, table);
    // The error token never enters OUT, where the caller's clearing would find it, so it is
    // released here. Its message is in the arena and outlives that.
    if (tok->tp == ERR_) {
      log_warn(LD_DIR, "parse error: %s", tok->error);
      token_clear(tok);
      return -1;
    }
    ++counts[tok->tp];
    smartlist_add(out, tok);
    // Skipping trailing blank space here lets the loop end at END; otherwise the next read would
    // find no item and report an unexpected end.
    s = eat_whitespace_eos(s, end);
  }
  // Skips the annotation, count and position rules alike; argument and object errors have already
  // been caught item by item.
  if (flags & TS_NO_CHECK)
    return 0;
  if (check_annotations(out, flags, first_new) < 0)
    return -1;
  return check_rules(out, table, counts);
}

// Must run while the arena is still intact, since the tokens it reads live there. The list keeps
// its pointers, so empty it before the arena is reused.
void tokens_clear_all(smartlist_t *tokens) {
  if (!tokens)
    return;
  for (auto *tok : smartlist_items<directory_token_t>(tokens))
    token_clear(tok);
}

// Suits only keywords whose row has a min_cnt of at least 1, in a list that passed tokenize_string
// without TS_NO_CHECK; for optional items use find_opt_by_keyword.
directory_token_t *find_by_keyword_(smartlist_t *tokens,
                                    directory_keyword keyword,
                                    const char *keyword_name) {
  directory_token_t *tok = find_opt_by_keyword(tokens, keyword);
  if (!tok) {
    log_err(LD_BUG,
            "Missing %s [%d] in directory object that should have been "
            "validated. Internal error.",
            keyword_name, int(keyword));
    vek_assert(tok);
  }
  return tok;
}

directory_token_t *find_opt_by_keyword(const smartlist_t *tokens,
                                       directory_keyword keyword) {
  for (auto *tok : smartlist_items<directory_token_t>(tokens)) {
    if (tok->tp == keyword)
      return tok;
  }
  return nullptr;
}

smartlist_t *find_all_by_keyword(const smartlist_t *tokens,
                                 directory_keyword keyword) {
  // Created at the first match, so a caller must handle NULL rather than expect an empty list. The
  // tokens are shared with TOKENS and last only as long as their arena.
  smartlist_t *found = nullptr;
  for (auto *tok : smartlist_items<directory_token_t>(tokens)) {
    if (tok->tp != keyword)
      continue;
    if (!found)
      found = smartlist_new();
    smartlist_add(found, tok);
  }
  return found;
}
