/*
 * Recognises a consensus diff by comparing its first bytes with the version line, bounded by the
 * length, so no NUL is needed.
 */
#include "feature/dircommon/consdiff.h"

#include <cstring>

// ---- placeholder: consensus diffs ----
char *consensus_diff_apply(const char *, size_t, const char *, size_t, int) {
  return nullptr;
}

bool looks_like_a_consensus_diff(const char *document, size_t len) {
  static constexpr char kStart[] = "network-status-diff-version 1";
  return len >= sizeof(kStart) - 1 &&
         !memcmp(document, kStart, sizeof(kStart) - 1);
}
// ---- end placeholder ----
