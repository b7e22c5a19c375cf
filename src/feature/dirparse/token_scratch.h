// The arena and token list of one parse, released together: tokens are
// cleared (their keys freed) before the arena goes. Main thread, or any
// thread with its own scratch.
#pragma once

#include "feature/dirparse/tokenizer.h"
#include "lib/memarea/memarea.h"
#include "lib/smartlist_core/smartlist_core.h"

struct token_scratch {
  memarea_t *area = memarea_new();
  smartlist_t *list = smartlist_new();
  token_scratch() = default;
  token_scratch(const token_scratch &) = delete;
  token_scratch &operator=(const token_scratch &) = delete;
  ~token_scratch() {
    clear();
    smartlist_free(list);
    memarea_drop_all(area);
  }
  // Empties the list and the arena for the next document.
  void clear() {
    tokens_clear_all(list);
    smartlist_clear(list);
    memarea_clear(area);
  }
};
