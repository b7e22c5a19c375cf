#include "feature/dirparse/routerdesc_tokens.h"

namespace {

// Any number of arguments, no object, any number of times.
constexpr token_rule_t policy_row(const char *kw, directory_keyword v) {
  return {kw, v, 0, UNLIMITED, false, NO_OBJ, 0, UNLIMITED, AT_ANYWHERE,
          false};
}

}  // namespace

const token_rule_t routerdesc_token_table[] = {
    policy_row("reject", K_REJECT),
    policy_row("accept", K_ACCEPT),
    policy_row("reject6", K_REJECT6),
    policy_row("accept6", K_ACCEPT6),
    END_OF_TABLE,
};
