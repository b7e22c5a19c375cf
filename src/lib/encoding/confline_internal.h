// Shared by the configuration-text parser and the "%include" handler of
// lib/encoding; not for other modules.
#pragma once

#include "lib/encoding/confline.h"

// How one text is parsed.
struct config_parse_ctx_t {
  int recursion_level;  // 1 for the top-level text
  bool extended;        // "+Key" appends, "/Key" clears
  bool allow_include;   // expand "%include"
  smartlist_t *opened;  // may be null; receives every path looked at
};

// A list under construction, appended to at its end.
struct line_list_builder {
  config_line_t *head = nullptr;
  config_line_t *last = nullptr;

  // Appends the chain FIRST .. NEW_LAST (FIRST may be null: nothing).
  void splice(config_line_t *first, config_line_t *new_last) {
    if (!first)
      return;
    (last ? last->next : head) = first;
    last = new_last;
  }
};

// Parses string into a new list (*result, with its last line in *last when
// last is not null). *used_include (may be null) tells whether a
// "%include" was expanded. 0, or -1 with everything built freed.
int config_get_lines_aux(const char *string, const config_parse_ctx_t &ctx,
                         config_line_t **result, config_line_t **last,
                         bool *used_include);
