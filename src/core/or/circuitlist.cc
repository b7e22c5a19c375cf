// No circuit exists yet, so there is nothing to mark, dump or free.
#include "core/or/circuitlist.h"

#include "feature/nodelist/networkstatus.h"

int32_t circuit_initial_package_window(void) {
  const int32_t num =
      networkstatus_get_param(nullptr, "circwindow", 1000, 100, 1000);
  return num < 0 ? 1000 : num;
}

void circuit_mark_all_unused_circs(void) {}

void circuit_mark_all_dirty_circs_as_unusable(void) {}

void circuit_dump_by_conn(connection_t *, int) {}

void circuit_free_all(void) {}

void circuit_close_all_marked(void) {}
