// Bridge descriptor download statuses for controllers.
#include "feature/client/bridges.h"
#include "lib/smartlist_core/smartlist_core.h"

// Gives null while no bridge is configured, otherwise a new empty list that the caller must free.
smartlist_t *list_bridge_identities(void) {
  if (smartlist_len(bridge_list_get()) == 0)
    return nullptr;
  return smartlist_new();
}

download_status_t *get_bridge_dl_status_by_id(const char *) { return nullptr; }
