// Consensus diffs: the line-edit documents that turn one consensus into
// the next. Any thread; results are new NUL-terminated texts owned by the
// caller.
//
// Not built yet: generating and applying diffs; nothing applies.
#pragma once

#include <cstddef>

// ---- placeholder: consensus diffs ----
// The consensus that DIFF turns BASE into (checked strictly when STRICT),
// or null. Now: null.
char *consensus_diff_apply(const char *consensus, size_t consensus_len,
                           const char *diff, size_t diff_len, int strict);
// Whether DOCUMENT (LEN bytes) starts like a consensus diff.
bool looks_like_a_consensus_diff(const char *document, size_t len);
// ---- end placeholder ----
