#include "feature/dirparse/unparseable.h"

#include "lib/err/util_bug.h"

void dump_desc(const char *text, const char *kind) {
  vek_assert(text);
  vek_assert(kind);
}

void dump_desc_init(void) {}

void dump_desc_fifo_cleanup(void) {}
