// The "fragile" rule of list-valued options, for every value type whose
// values add up line by line (the line lists here, router sets elsewhere).
// A list marked fragile is replaced by the next plain line and kept by a
// line written "+Key": so all lines of one assignment add up, while a
// later assignment replaces them unless it appends. The list type T has a
// `fragile` bit. Main thread only.
#pragma once

#include "lib/encoding/confline.h"

// Call before LINE is added to LIST (may be null). When LIST is fragile it
// is either kept, with the mark cleared (LINE appends), or freed through
// FREE_FN, which must null LIST (a plain LINE starts it afresh).
template <typename T>
void fragile_list_before_line(T *&list, const config_line_t *line,
                              void (*free_fn)(T *&)) {
  if (!list || !list->fragile)
    return;
  if (line->command == CONFIG_LINE_APPEND)
    list->fragile = 0;
  else
    free_fn(list);
}

// The mark_fragile operation of a value type whose value is a T* (null
// for the empty list, which needs no mark).
template <typename T>
void fragile_list_mark(void *target, const void * /*params*/) {
  if (T *list = *static_cast<T **>(target))
    list->fragile = 1;
}
