// Changed-line marking: a divide-and-conquer longest common subsequence
// that keeps two rows of lengths per pass, so it needs space linear in the
// slices while the caller bounds their length.
#include <algorithm>
#include <vector>

#include "feature/dircommon/consdiff_gen.h"

namespace {

using lcs_row_t = std::vector<size_t>;

// Row of LCS lengths of A against each prefix of B (FORWARD), or against
// each suffix of B when both are read from their ends.
lcs_row_t lcs_lengths(consdiff_slice_t a, consdiff_slice_t b, bool forward) {
  const size_t m = b.size();
  lcs_row_t prev(m + 1, 0), cur(m + 1, 0);
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string_view line = forward ? a[i] : a[a.size() - 1 - i];
    for (size_t j = 0; j < m; ++j) {
      const std::string_view other = forward ? b[j] : b[m - 1 - j];
      cur[j + 1] = line == other ? prev[j] + 1 : std::max(prev[j + 1], cur[j]);
    }
    prev.swap(cur);
  }
  return prev;
}

// The split column of B for the halves of A: the first column maximising
// the common lines of the first half before it and the second half after.
size_t split_column(consdiff_slice_t first, consdiff_slice_t second,
                    consdiff_slice_t b) {
  const lcs_row_t fwd = lcs_lengths(first, b, true);
  const lcs_row_t bwd = lcs_lengths(second, b, false);
  size_t best = 0, best_sum = 0;
  for (size_t i = 0; i <= b.size(); ++i) {
    const size_t sum = fwd[i] + bwd[b.size() - i];
    if (i == 0 || sum > best_sum) {
      best = i;
      best_sum = sum;
    }
  }
  return best;
}

// Marks ONE (at most one line) against MANY: every line of MANY except
// the first equal to ONE's line; ONE's line too when there is no such.
void mark_against_one(consdiff_slice_t one, size_t one_at,
                      consdiff_slice_t many, size_t many_at,
                      std::vector<bool> *changed_one,
                      std::vector<bool> *changed_many) {
  bool kept = false;
  for (size_t j = 0; j < many.size(); ++j) {
    if (!kept && !one.empty() && many[j] == one[0])
      kept = true;
    else
      (*changed_many)[many_at + j] = true;
  }
  // An empty slice has no line to mark.
  if (!kept && !one.empty())
    (*changed_one)[one_at] = true;
}

}  // namespace

void consdiff_mark_changes(consdiff_slice_t base, size_t base_at,
                           consdiff_slice_t target, size_t target_at,
                           std::vector<bool> *changed_base,
                           std::vector<bool> *changed_target) {
  while (!base.empty() && !target.empty() && base.front() == target.front()) {
    base = base.subspan(1);
    target = target.subspan(1);
    ++base_at;
    ++target_at;
  }
  while (!base.empty() && !target.empty() && base.back() == target.back()) {
    base = base.first(base.size() - 1);
    target = target.first(target.size() - 1);
  }
  if (base.size() <= 1) {
    mark_against_one(base, base_at, target, target_at, changed_base,
                     changed_target);
    return;
  }
  if (target.size() <= 1) {
    mark_against_one(target, target_at, base, base_at, changed_target,
                     changed_base);
    return;
  }
  const size_t half = base.size() / 2;
  const consdiff_slice_t first = base.first(half);
  const consdiff_slice_t second = base.subspan(half);
  const size_t column = split_column(first, second, target);
  consdiff_mark_changes(first, base_at, target.first(column), target_at,
                        changed_base, changed_target);
  consdiff_mark_changes(second, base_at + half, target.subspan(column),
                        target_at + column, changed_base, changed_target);
}
