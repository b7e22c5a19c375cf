// Consensus diffs: an ed-style script, headed by the digests of both
// documents, that turns one consensus into the next one. Generating and
// applying are pure functions of their input texts (no global state, no
// options), so they may run on any thread. Returned texts are new
// NUL-terminated strings that the caller frees with vek_free.
#pragma once

#include <cstddef>

// A diff from the consensus BASE (BASE_LEN bytes) to TARGET (TARGET_LEN
// bytes), or NULL when none can be made (unsplittable texts, unsorted
// router entries, too few common entries, or a script that does not
// reproduce TARGET when tested); the reason is logged.
char *consensus_diff_generate(const char *base, size_t base_len,
                              const char *target, size_t target_len);

// Applies DIFF (DIFF_LEN bytes) to the consensus BASE (BASE_LEN bytes).
// The result, whose digests match the diff's header, or NULL after a
// warning. STRICT (non-zero for downloaded diffs) bounds the diff's size
// and line count against the base's before anything is parsed.
char *consensus_diff_apply(const char *base, size_t base_len,
                           const char *diff, size_t diff_len, int strict);

// 1 when TEXT (LEN bytes) starts like a consensus diff, else 0.
int looks_like_a_consensus_diff(const char *text, size_t len);
