// Fuzz target: the directory-document tokenizer. The first byte picks the
// flags; the rest is the document, tokenized against a table that has a
// row of every argument, object and position kind.
#include <cstddef>
#include <cstdint>
#include <string>

#include "feature/dirparse/tokenizer.h"
#include "lib/log/log.h"
#include "lib/memarea/memarea.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Fills the rule by position, so the order must match the members of token_rule_t; the member
// between os and max_cnt is 0 in every row made here.
constexpr token_rule_t row(const char *kw, directory_keyword v, int min_args,
                           int max_args, bool concat, obj_syntax os,
                           int max_cnt, token_position pos, bool annotation) {
  return {kw, v, min_args, max_args, concat, os, 0, max_cnt, pos, annotation};
}

// END_OF_TABLE must stay last, since tokenize_string gets the table without a length.
const token_rule_t fuzz_table[] = {
    row("accept", K_ACCEPT, 0, UNLIMITED, false, NO_OBJ, UNLIMITED,
        AT_ANYWHERE, false),
    row("reject", K_REJECT, 1, 3, false, NEED_OBJ, UNLIMITED, AT_ANYWHERE,
        false),
    row("accept6", K_ACCEPT6, 1, 1, true, OPT_KEY_1024, 2, AT_START, false),
    row("reject6", K_REJECT6, 0, 0, false, NEED_KEY_1024, UNLIMITED, AT_END,
        false),
    row("key", K_OPT, 0, 2, false, NEED_KEY, UNLIMITED, AT_ANYWHERE, false),
    row("@purpose", A_PURPOSE, 1, UNLIMITED, false, OBJ_OK, 1, AT_ANYWHERE,
        true),
    END_OF_TABLE,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool logging = [] {
    init_logging(1);
    return true;
  }();
  (void)logging;
  if (size < 1)
    return 0;
  // Keeps the low three bits: a first byte of 0x0b gives flags 3. An input of one byte leaves an
  // empty document.
  const int flags = data[0] & 7;
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  memarea_t *area = memarea_new();
  smartlist_t *tokens = smartlist_new();
  // The result is ignored because a malformed document is a normal input here, and the cleanup is
  // the same either way.
  tokenize_string(area, text.data(), text.data() + text.size(), tokens,
                  fuzz_table, flags);
  // Tokens are cleared while the list still holds them and before the area they were made with is
  // dropped.
  tokens_clear_all(tokens);
  smartlist_free(tokens);
  memarea_drop_all(area);
  return 0;
}
