// Whether configured directory servers are up, and their addresses in the
// node list's address sets.
#include <sys/socket.h>

#include <cstring>

#include "feature/control/control_events.h"
#include "feature/nodelist/consensus_lookup.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

// Goes through the fallback list because that also holds the authorities, and does not stop at a
// match, so several records with one identity stay in step.
void dirlist_set_status(const char *digest, bool up) {
  for (dir_server_t *ds :
       smartlist_items<dir_server_t>(router_get_fallback_dir_servers_mutable())) {
    if (!memcmp(ds->digest, digest, DIR_SERVER_DIGEST_LEN))
      ds->is_running = up;
  }
}

void mark_all_dirservers_up(smartlist_t *list) {
  if (!list)
    return;
  for (dir_server_t *ds : smartlist_items<dir_server_t>(list)) {
    ds->is_running = 1;
    // A configured server need not have a node or a consensus entry; its record is marked up
    // regardless.
    if (node_t *node = node_get_mutable_by_id(ds->digest))
      node->is_running = 1;
    if (routerstatus_t *rs =
            router_get_mutable_consensus_status_by_id(ds->digest)) {
      // Zero clears the "busy" mark, since dirserver_is_overloaded adds one hour to this time and
      // compares the sum with the present.
      rs->last_dir_503_at = 0;
      control_event_networkstatus_changed_single(rs);
    }
  }
  // Reported once after the loop, not per server, and also for an empty list.
  router_dir_info_changed();
}

void router_reset_status_download_failures(void) {
  mark_all_dirservers_up(router_get_fallback_dir_servers_mutable());
}

void dirlist_add_trusted_dir_addresses(void) {
  for (const dir_server_t *ds :
       smartlist_items<const dir_server_t>(router_get_trusted_dir_servers())) {
    nodelist_add_addr_to_address_set(&ds->ipv4_addr, ds->ipv4_orport,
                                     ds->ipv4_dirport);
    // The IPv6 address is optional, so an unset one is skipped. The record has no IPv6 directory
    // port, hence the 0.
    if (vek_addr_family(&ds->ipv6_addr) != AF_UNSPEC)
      nodelist_add_addr_to_address_set(&ds->ipv6_addr, ds->ipv6_orport, 0);
    if (!ds->auth_dirports)
      continue;
    for (const auth_dirport_t *p :
         smartlist_items<const auth_dirport_t>(ds->auth_dirports))
      nodelist_add_addr_to_address_set(&p->dirport.addr, 0, p->dirport.port);
  }
}
