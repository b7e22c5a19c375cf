// Lines of a consensus or diff text, as views into the text (never
// copies). Pure helpers shared by the diff generator and applier; any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

using consdiff_lines_t = std::vector<std::string_view>;
using consdiff_slice_t = std::span<const std::string_view>;

// The longest line a consensus or diff may hold.
inline constexpr size_t CONSDIFF_MAX_LINE_LEN = 0x100000;

// Splits TEXT into lines without their newlines into *OUT (replaced).
// False when a line lacks its newline or is longer than
// CONSDIFF_MAX_LINE_LEN, or when there are more than MAX_LINES lines.
bool consdiff_split_lines(std::string_view text, consdiff_lines_t *out,
                          size_t max_lines = SIZE_MAX);

// A new NUL-terminated text (vek_malloc) of LINES, each followed by a
// newline; *LEN_OUT (may be NULL) gets its length.
char *consdiff_join_lines(consdiff_slice_t lines, size_t *len_out);
