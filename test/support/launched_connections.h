// Test helper: closes and frees every connection in the connection array,
// such as the directory fetches a test launched (a connect in progress,
// or a tunnel waiting for its circuit). Header-only.
#pragma once

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_list_internal.h"
#include "core/mainloop/connection_st.h"
#include "lib/smartlist_core/smartlist_foreach.h"

inline void close_launched_connections() {
  for (connection_t *conn :
       smartlist_items<connection_t>(get_connection_array()))
    if (!conn->marked_for_close)
      connection_mark_for_close(conn);
  close_closeable_connections();
}
