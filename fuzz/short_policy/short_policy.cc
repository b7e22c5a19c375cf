// Fuzz target: short policies (port summaries) from peers' documents. A
// summary that parses must write back to a text that parses to the same
// ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/or/policy/exit_policy.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool logging = [] {
    init_logging(1);
    return true;
  }();
  (void)logging;
  const std::string text(reinterpret_cast<const char *>(data), size);
  short_policy_t *p = parse_short_policy(text.c_str());
  if (!p)
    return 0;
  char *written = write_short_policy(p);
  short_policy_t *again = parse_short_policy(written);
  if (!again || again->n_entries != p->n_entries ||
      again->is_accept != p->is_accept ||
      memcmp(again->entries, p->entries,
             sizeof(short_policy_entry_t) * p->n_entries) != 0)
    abort();
  short_policy_free(again);
  vek_free(written);
  short_policy_free(p);
  return 0;
}
