#include "feature/dirparse/routerparse.h"

void routerparse_init(void) {}

void routerparse_free_all(void) {}

int router_parse_list_from_string(const char **, const char *, smartlist_t *,
                                  saved_location_t, int, int, const char *,
                                  smartlist_t *) {
  return 0;
}

routerinfo_t *router_parse_entry_from_string(const char *, const char *, int,
                                             int, const char *, int *) {
  return nullptr;
}
