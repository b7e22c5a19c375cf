// Whether the plain tokenizer agrees with the general one on a text. The
// entry parser reads through whichever takes the text, so any text the
// plain one takes must give the general one's tokens exactly, and a piece
// must end where a walk over its lines says, taken or not.
#pragma once

#include <cstring>
#include <string>

#include "feature/dirparse/tokenizer.h"
#include "feature/dirparse/tokenizer_plain.h"
#include "lib/memarea/memarea.h"
#include "lib/smartlist_core/smartlist_core.h"

// What differs between the plain tokens FAST (PLAIN_TOOK: the text was
// taken) and the general tokenizer's GENERAL (GENERAL_TOOK), or "".
inline std::string token_lists_disagreement(smartlist_t *fast,
                                            bool plain_took,
                                            smartlist_t *general,
                                            bool general_took) {
  if (!plain_took)
    return smartlist_len(fast) ? "a declined text left tokens" : "";
  if (!general_took)
    return "the general tokenizer refuses a text taken plainly";
  if (smartlist_len(fast) != smartlist_len(general))
    return "token counts differ";
  for (int i = 0; i < smartlist_len(fast); ++i) {
    const auto *a = static_cast<directory_token_t *>(smartlist_get(fast, i));
    const auto *b = static_cast<directory_token_t *>(smartlist_get(general, i));
    const std::string token = "token " + std::to_string(i);
    if (a->tp != b->tp || a->n_args != b->n_args)
      return token + ": keyword or count differs";
    if (b->object_type || b->object || b->key)
      return token + ": an object read plainly";
    for (int j = 0; j < a->n_args; ++j) {
      if (strcmp(a->args[j], b->args[j]))
        return token + " argument " + std::to_string(j) + ": '" +
               a->args[j] + "' against '" + b->args[j] + "'";
    }
  }
  return "";
}

// What differs between the two on [START, END) with TABLE, or "" when
// they agree (or the plain one declines, leaving no tokens). *TOOK, when
// given, says whether the plain one took the text. With STARTS_NEXT, the
// plain one reads the piece at START up to EOS instead, and must end it
// at the first later line STARTS_NEXT names (else EOS); END is ignored.
inline std::string plain_tokens_disagreement(
    const char *start, const char *end, const token_rule_t *table,
    bool *took = nullptr,
    plain_tokenizer::piece_start_fn starts_next = nullptr,
    const char *eos = nullptr) {
  plain_tokenizer plain;
  smartlist_t *fast = smartlist_new();
  bool plain_took = false;
  const char *want_end = end;
  if (starts_next) {
    want_end = eos;
    for (const char *p = start; p < eos; ++p) {
      if (*p == '\n' && p + 1 < eos && starts_next(p + 1, eos)) {
        want_end = p + 1;
        break;
      }
    }
    plain_took = plain.tokenize_piece(start, eos, table, starts_next, fast,
                                      &end);
  } else {
    plain_took = plain.tokenize(start, end, table, fast);
  }
  memarea_t *area = memarea_new();
  smartlist_t *general = smartlist_new();
  const bool general_took =
      tokenize_string(area, start, want_end, general, table, 0) == 0;
  const std::string why =
      end != want_end ? "the piece ends elsewhere"
                      : token_lists_disagreement(fast, plain_took, general,
                                                 general_took);
  if (took)
    *took = plain_took;
  tokens_clear_all(general);
  smartlist_free(general);
  smartlist_free(fast);
  memarea_drop_all(area);
  return why;
}
