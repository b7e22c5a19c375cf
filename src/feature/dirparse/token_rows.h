// Helpers that write the common rows of token tables: items whose
// arguments are read one by one, and items whose whole line is their one
// argument. Pure constexpr.
#pragma once

#include "feature/dirparse/tokenizer.h"

namespace token_rows {

// No upper limit on an argument or item count.
inline constexpr int ANY = UNLIMITED;

constexpr token_rule_t args(const char *kw, directory_keyword v, int min_args,
                            int max_args, int min_cnt, int max_cnt,
                            obj_syntax os = NO_OBJ,
                            token_position pos = AT_ANYWHERE) {
  return {kw, v, min_args, max_args, false, os, min_cnt, max_cnt, pos, false};
}

constexpr token_rule_t line(const char *kw, directory_keyword v, int min_cnt,
                            int max_cnt, obj_syntax os = NO_OBJ) {
  return {kw, v, 1, 1, true, os, min_cnt, max_cnt, AT_ANYWHERE, false};
}

}  // namespace token_rows
