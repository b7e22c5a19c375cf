// Test helper: the listeners the main loop holds open right now, as a
// running daemon would see them. Call it from the main loop's thread.
// Header-only; link vek_core_mainloop.
#pragma once

#include <vector>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "lib/smartlist_core/smartlist_core.h"

// The listeners of the connection array not marked for close, in array
// order; only those of connection type TYPE unless it is -1.
inline std::vector<connection_t *> open_listeners(int type = -1) {
  std::vector<connection_t *> out;
  const smartlist_t *array = get_connection_array();
  for (int i = 0; i < smartlist_len(array); ++i) {
    auto *c = static_cast<connection_t *>(smartlist_get(array, i));
    if (connection_is_listener(c) && !c->marked_for_close &&
        (type == -1 || c->type == type))
      out.push_back(c);
  }
  return out;
}
