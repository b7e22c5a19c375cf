// Choosing a directory server for a fetch: a relay of the consensus that
// serves directory information, or a configured authority or fallback.
// Tunnelled (OR-port) candidates come before direct ones, servers that
// answered "busy" within the hour after the others, and excluded servers
// and those we already fetch the same kind of descriptors from are
// skipped; the preferences relax step by step before a pick gives up.
// Answers are borrowed entries: a consensus entry, or a configured
// server's fake_status. Main thread only.
#pragma once

#include <cstdint>

#include "feature/nodelist/dirinfo_type.h"

struct routerstatus_t;
struct smartlist_t;
struct vek_addr_port_t;

// Directory-pick flags (a bit set).
enum pds_flags_t : int {
  PDS_ALLOW_SELF = 0x1,  // this relay may be chosen
  // When nothing is found, mark every server up again and retry once.
  PDS_RETRY_IF_NO_SERVERS = 0x2,
  // Every candidate counts as reachable by OR connection; consensus relays
  // need an IPv4 address and ORPort.
  PDS_IGNORE_REACHABILITY = 0x4,
  // Skip servers with an open router-descriptor or extra-info fetch.
  PDS_NO_EXISTING_SERVERDESC_FETCH = 0x8,
  // Skip servers with an open microdescriptor fetch.
  PDS_NO_EXISTING_MICRODESC_FETCH = 0x10,
};

// A consensus relay serving TYPE, as its consensus entry, or null.
const routerstatus_t *router_pick_directory_server(dirinfo_type_t type,
                                                   int flags);
// A configured authority serving TYPE, or null.
const routerstatus_t *router_pick_trusteddirserver(dirinfo_type_t type,
                                                   int flags);
// A configured fallback or authority serving TYPE (authorities weighed by
// DirAuthorityFallbackRate), or null.
const routerstatus_t *router_pick_fallback_dirserver(dirinfo_type_t type,
                                                     int flags);

// Whether a directory connection to AP is open that fetches router
// descriptors or extra-info documents (SERVERDESC) or microdescriptors
// (MICRODESC). False for a null address or port 0.
bool dirserver_fetch_in_progress(const vek_addr_port_t *ap, bool serverdesc,
                                 bool microdesc);
