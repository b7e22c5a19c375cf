// The configured directory servers: the trusted list (authorities only)
// and the fallback list (every configured server, which owns the records),
// both in configuration order. The options code rebuilds them whenever the
// authority and fallback lines change. Lookups by identity and address,
// an authority's directory port per kind of request, and marking servers
// up again after failures. Main thread only.
#pragma once

#include <cstdint>

#include "feature/nodelist/dir_server_st.h"

struct smartlist_t;

// A new authority record, or null. With ADDRESS, it is resolved as IPv4
// (failure logged); without (an authority listing itself), this relay's
// own IPv4 address is used (failure logged). IPV6_ADDRPORT may be null;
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
// list. Directory information counts as changed.
void dir_server_add(dir_server_t *ds);
// Frees every server and empties both lists. Directory information counts
// as changed.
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
// authority offering TYPE (NO_DIRINFO: any kind); an authority's own
// identity counts for every kind.
bool router_digest_is_trusted_dir_type(const char *digest,
                                       dirinfo_type_t type);
// Whether an authority offering TYPE (NO_DIRINFO: any kind) has ADDR as
// its IPv4 or IPv6 address; other families never match.
bool router_addr_is_trusted_dir_type(const vek_addr_t *addr,
                                     dirinfo_type_t type);
// Whether DIGEST is that of a configured directory server of any kind
// (router_get_fallback_dirserver_by_digest finds it).
bool router_digest_is_fallback_dir(const char *digest);

// Authority DS's first extra directory port, in order of addition, that
// serves USAGE over FAMILY (AF_INET or AF_INET6), or null.
const vek_addr_port_t *trusted_dir_server_get_dirport_exact(
    const dir_server_t *ds, auth_dirport_usage_t usage, int family);
// The same, falling back to a port serving any request.
const vek_addr_port_t *trusted_dir_server_get_dirport(
    const dir_server_t *ds, auth_dirport_usage_t usage, int family);
// Which kind of authority port serves requests of directory purpose
// DIR_PURPOSE (legacy, after a bug report, for a purpose no authority
// port is asked for).
auth_dirport_usage_t auth_dirport_usage_for_purpose(int dir_purpose);

// Marks every server of LIST (of dir_server_t) up: the record, the node
// with its identity, and its consensus entry (no recent "busy" answer,
// reported to controllers). Directory information counts as changed.
void mark_all_dirservers_up(smartlist_t *list);
// Marks every configured directory server up again.
void router_reset_status_download_failures(void);
// Marks every configured directory server with identity DIGEST as up or
// down for directory fetches (router_set_status, nodelist.h, also marks
// the node).
void dirlist_set_status(const char *digest, bool up);
// Adds every authority's addresses and ports to the node list's address
// sets.
void dirlist_add_trusted_dir_addresses(void);
