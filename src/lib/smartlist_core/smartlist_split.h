// Splitting a string into a list of new strings. Raw assertions on a NULL
// list or string (the logger parses its configuration with this). Any
// thread, on a list the caller owns.
#pragma once

#include "lib/smartlist_core/smartlist_core.h"

// Flags of smartlist_split_string.
inline constexpr int SPLIT_TRIM_SPACE = 1;     // strip whitespace around pieces
inline constexpr int SPLIT_DROP_EMPTY = 2;     // add no empty pieces
inline constexpr int SPLIT_REMOVE_SPACES = 4;  // delete every ' ' in a piece

// Appends to SL a new copy of every piece of STR. Pieces end at each
// occurrence of SEP or, with a NULL SEP, at runs of blanks and tabs. With
// MAX > 0 the MAX-th piece runs to the end of STR (dropped empty pieces do
// not count). Returns the number of pieces added; the caller frees them.
int smartlist_split_string(smartlist_t *sl, const char *str, const char *sep,
                           int flags, int max);
