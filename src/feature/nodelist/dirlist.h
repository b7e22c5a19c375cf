// The configured directory servers: the trusted list (authorities only)
// and the fallback list (every configured server, which owns the records),
// both in configuration order. The options code rebuilds them whenever the
// authority and fallback lines change. Main thread only.
#pragma once

#include <cstdint>

#include "feature/nodelist/dir_server_st.h"

struct smartlist_t;

// A new authority record, or null. With ADDRESS, it is resolved as IPv4
// (failure logged); without, the relay's own address would be used, which
// this build cannot find yet (logged, null). IPV6_ADDRPORT may be null;
// V3_DIGEST is used when TYPE has V3_DIRINFO. A non-zero directory port is
// also recorded as the authority's legacy directory port.
dir_server_t *trusted_dir_server_new(const char *nickname, const char *address,
                                     uint16_t ipv4_dirport,
                                     uint16_t ipv4_orport,
                                     const vek_addr_port_t *ipv6_addrport,
                                     const char *digest, const char *v3_digest,
                                     dirinfo_type_t type, double weight);
// A new fallback record (no nickname, not an authority, every kind), or
// null for a missing address or a negative weight.
dir_server_t *fallback_dir_server_new(const vek_addr_t *ipv4_addr,
                                      uint16_t ipv4_dirport,
                                      uint16_t ipv4_orport,
                                      const vek_addr_port_t *ipv6_addrport,
                                      const char *digest, double weight);
// Records an extra directory port of authority DS for USAGE. DS and
// DIRPORT must be given; a server that is not an authority is a bug
// report and nothing changes.
void trusted_dir_server_add_dirport(dir_server_t *ds,
                                    auth_dirport_usage_t usage,
                                    const vek_addr_port_t *dirport);

// Takes DS: an authority joins both lists, any other server the fallback
// list.
void dir_server_add(dir_server_t *ds);
// Frees every server and empties both lists.
void clear_dir_servers(void);
// Frees both lists (shutdown).
void dirlist_free_all(void);

// The lists (of dir_server_t, borrowed), created empty on first use.
const smartlist_t *router_get_trusted_dir_servers(void);
const smartlist_t *router_get_fallback_dir_servers(void);
smartlist_t *router_get_trusted_dir_servers_mutable(void);
smartlist_t *router_get_fallback_dir_servers_mutable(void);

// Lookups among the authorities: by RSA identity DIGEST; by v3 identity
// (only authorities whose type has V3_DIRINFO). NULL when none.
dir_server_t *router_get_trusteddirserver_by_digest(const char *digest);
dir_server_t *trusteddirserver_get_by_v3_auth_digest(const char *v3_digest);
// The server of the fallback list (every configured server) with
// identity DIGEST, or NULL (also for a NULL digest).
dir_server_t *router_get_fallback_dirserver_by_digest(const char *digest);
// The number of authorities whose type shares a bit with TYPE.
int get_n_authorities(dirinfo_type_t type);
// Whether DIGEST (RSA identity, 20 bytes) is that of a configured
// authority offering TYPE (NO_DIRINFO: any kind).
bool router_digest_is_trusted_dir_type(const char *digest,
                                       dirinfo_type_t type);
// Whether DIGEST is that of a configured fallback directory (not an
// authority).
bool router_digest_is_fallback_dir(const char *digest);
// Marks every configured directory server with identity DIGEST as up or
// down for directory fetches (router_set_status, nodelist.h, also marks
// the node).
void dirlist_set_status(const char *digest, bool up);
// Adds every authority's addresses and ports to the node list's address
// sets.
void dirlist_add_trusted_dir_addresses(void);
