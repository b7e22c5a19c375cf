// Until descriptors are stored, the router list is empty: only the
// options' own router sets have countries to refresh.
#include "feature/nodelist/routerlist.h"

#include "app/config/or_options_st.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerset.h"
#include "lib/container/map.h"
#include "lib/malloc/malloc.h"

namespace {

routerlist_t *the_routerlist = nullptr;

}  // namespace

routerlist_t *router_get_routerlist(void) {
  if (!the_routerlist) {
    the_routerlist = vek_new_zero<routerlist_t>();
    the_routerlist->identity_map = digestmap_new();
  }
  return the_routerlist;
}

int router_reload_router_list(void) { return 0; }

void routerlist_reset_warnings(void) {}

void router_reset_descriptor_download_failures(void) {}

void routerlist_drop_bridge_descriptors(void) {}

void routerlist_free_all(void) {
  if (!the_routerlist)
    return;
  digestmap_free(the_routerlist->identity_map, nullptr);
  vek_free(the_routerlist);
}

void dump_routerlist_mem_usage(int severity) { (void)severity; }

const char *esc_router_info(const routerinfo_t *ri) {
  (void)ri;
  return nullptr;
}

void refresh_all_country_info(const or_options_t *options) {
  routerset_t *const sets[] = {options->EntryNodes,   options->ExitNodes,
                               options->MiddleNodes,  options->ExcludeNodes,
                               options->ExcludeExitNodes,
                               options->ExcludeExitNodes_};
  for (routerset_t *set : sets) {
    if (set)
      routerset_refresh_countries(set);
  }
}

void router_dir_info_changed(void) {}

void update_all_descriptor_downloads(time_t) {}

void update_extrainfo_downloads(time_t) {}

void routerlist_remove_old_routers(void) {}

const routerinfo_t *router_get_by_id_digest(const char *) { return nullptr; }

void routers_update_all_from_networkstatus(time_t, int) {}
