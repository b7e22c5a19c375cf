// The checked and summarised "pr" and "v" lines of one document's entries,
// by text: a consensus lists thousands of relays but far fewer distinct
// protocol and platform lines, and checking and summarising each would
// otherwise be most of an entry's cost. One memo per document, dropped
// with it; it keeps copies of at most kMaxTexts distinct pairs (later ones
// are worked out every time). Main thread, like the parser.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "core/or/versions/protover_summary.h"

class rs_protocol_memo {
 public:
  // The protocol list PROTOCOLS and the platform VERSION (may be null) of
  // one entry: 0 with their summary in *OUT, or -1 when the list is
  // invalid (silently, as the entry parser wants it).
  int summarize(const char *protocols, const char *version,
                protover_summary_flags_t *out);

 private:
  static constexpr size_t kMaxTexts = 1024;
  struct verdict {
    bool invalid = false;
    protover_summary_flags_t summary{};
  };
  // PROTOCOLS, a NUL, then "v" and VERSION or "-" alone; reused so that a
  // lookup allocates nothing once it has grown.
  std::string key_;
  std::unordered_map<std::string, verdict> known_;
};
