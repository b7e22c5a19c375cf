// Whether the plain tokenizer agrees with the general one on a text. The
// entry parser reads through whichever takes the text, so any text the
// plain one takes must give the general one's tokens exactly.
#pragma once

#include <cstring>
#include <string>

#include "feature/dirparse/tokenizer.h"
#include "feature/dirparse/tokenizer_plain.h"
#include "lib/memarea/memarea.h"
#include "lib/smartlist_core/smartlist_core.h"

// What differs between the two on [START, END) with TABLE, or "" when
// they agree (or the plain one declines, leaving no tokens). *TOOK, when
// given, says whether the plain one took the text.
inline std::string plain_tokens_disagreement(const char *start,
                                             const char *end,
                                             const token_rule_t *table,
                                             bool *took = nullptr) {
  plain_tokenizer plain;
  smartlist_t *fast = smartlist_new();
  const bool plain_took = plain.tokenize(start, end, table, fast);
  memarea_t *area = memarea_new();
  smartlist_t *general = smartlist_new();
  const bool general_took =
      tokenize_string(area, start, end, general, table, 0) == 0;
  std::string why;
  if (!plain_took) {
    if (smartlist_len(fast) != 0)
      why = "a declined text left tokens";
  } else if (!general_took) {
    why = "the general tokenizer refuses a text taken plainly";
  } else if (smartlist_len(fast) != smartlist_len(general)) {
    why = "token counts differ";
  } else {
    for (int i = 0; i < smartlist_len(fast) && why.empty(); ++i) {
      const auto *a = static_cast<directory_token_t *>(smartlist_get(fast, i));
      const auto *b =
          static_cast<directory_token_t *>(smartlist_get(general, i));
      if (a->tp != b->tp || a->n_args != b->n_args)
        why = "token " + std::to_string(i) + ": keyword or count differs";
      else if (b->object_type || b->object || b->key)
        why = "token " + std::to_string(i) + ": an object read plainly";
      for (int j = 0; j < a->n_args && why.empty(); ++j) {
        if (strcmp(a->args[j], b->args[j]))
          why = "token " + std::to_string(i) + " argument " +
                std::to_string(j) + ": '" + a->args[j] + "' against '" +
                b->args[j] + "'";
      }
    }
  }
  if (took)
    *took = plain_took;
  tokens_clear_all(general);
  smartlist_free(general);
  smartlist_free(fast);
  memarea_drop_all(area);
  return why;
}
