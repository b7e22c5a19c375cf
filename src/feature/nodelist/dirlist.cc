/*
 * Builds the records of configured directory servers and keeps them in two lists. A constructor
 * settles the address, fills a record and returns it to the caller, who passes it to
 * dir_server_add; from then on the fallback list owns it, while the trusted list merely borrows
 * the authorities. Records are therefore freed through the fallback list alone, and both lists
 * must be emptied together. The lists come into being on first use, and adding or clearing servers
 * reports the directory information as changed.
 */
#include "feature/nodelist/dirlist.h"

#include <sys/socket.h>

#include <cstring>

#include "app/config/config.h"
#include "app/config/resolve_addr.h"
#include "feature/nodelist/routerlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/resolve.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"

namespace {

smartlist_t *trusted_dir_servers = nullptr;   // authorities, borrowed
smartlist_t *fallback_dir_servers = nullptr;  // every server, owned

// LIST is a reference, so a newly made list is stored in the caller's own variable. This serves
// the two lists above and the auth_dirports field of a record alike.
smartlist_t *ensure_list(smartlist_t *&list) {
  if (!list)
    list = smartlist_new();
  return list;
}

// Takes the IPv6 address and port when both are valid and of family IPv6.
void set_ipv6(dir_server_t *ds, const vek_addr_port_t *ipv6) {
  // A missing or invalid address or port is passed over silently, leaving the zeroed fields of the
  // new record as they were; a valid address of the wrong family is logged as a bug.
  if (!ipv6 || !vek_addr_is_valid(&ipv6->addr, 0) ||
      !vek_port_is_valid(ipv6->port, 0))
    return;
  if (vek_addr_family(&ipv6->addr) != AF_INET6) {
    log_warn(LD_BUG, "Hey, I got a non-ipv6 addr as addrport_ipv6.");
    return;
  }
  vek_addr_copy(&ds->ipv6_addr, &ipv6->addr);
  ds->ipv6_orport = ipv6->port;
}

// The server as a consensus-like entry.
void fill_fake_status(dir_server_t *ds) {
  // Copies values, not pointers, so it has to run after the fields it reads are set, and later
  // changes to those fields do not reach the entry.
  routerstatus_t *rs = &ds->fake_status;
  // Copying one byte less than the field holds keeps its last byte zero, since the record was
  // allocated zeroed. A fallback has no nickname and leaves the field empty.
  if (ds->nickname)
    strncpy(rs->nickname, ds->nickname, sizeof(rs->nickname) - 1);
  memcpy(rs->identity_digest, ds->digest, DIR_SERVER_DIGEST_LEN);
  vek_addr_copy(&rs->ipv4_addr, &ds->ipv4_addr);
  rs->ipv4_orport = ds->ipv4_orport;
  rs->ipv4_dirport = ds->ipv4_dirport;
  vek_addr_copy(&rs->ipv6_addr, &ds->ipv6_addr);
  rs->ipv6_orport = ds->ipv6_orport;
  rs->is_authority = ds->is_authority;
}

// The common part of both kinds of record; null for a missing address or
// a negative weight.
dir_server_t *dir_server_new(bool is_authority, const char *nickname,
                             const char *hostname, const vek_addr_t *ipv4,
                             uint16_t dirport, uint16_t orport,
                             const vek_addr_port_t *ipv6, const char *digest,
                             const char *v3_digest, dirinfo_type_t type,
                             double weight) {
  // Tested before anything is allocated, so a refusal leaves nothing to free.
  if (!ipv4 || weight < 0)
    return nullptr;
  // Zeroed memory is relied on: the IPv6 fields, the v3 digest and auth_dirports may never be
  // written below.
  auto *ds = static_cast<dir_server_t *>(vek_malloc_zero(sizeof(dir_server_t)));
  ds->nickname = nickname ? vek_strdup(nickname) : nullptr;
  ds->address = hostname ? vek_strdup(hostname) : vek_addr_to_str_dup(ipv4);
  vek_addr_copy(&ds->ipv4_addr, ipv4);
  ds->ipv4_dirport = dirport;
  ds->ipv4_orport = orport;
  set_ipv6(ds, ipv6);
  ds->weight = weight;
  // DIGEST is copied without a test, so it must point to DIR_SERVER_DIGEST_LEN bytes.
  memcpy(ds->digest, digest, DIR_SERVER_DIGEST_LEN);
  // Without the V3_DIRINFO bit the field stays zeroed, which is why
  // trusteddirserver_get_by_v3_auth_digest tests the same bit before comparing.
  if (v3_digest && (type & V3_DIRINFO))
    memcpy(ds->v3_identity_digest, v3_digest, DIR_SERVER_DIGEST_LEN);
  ds->is_running = 1;
  ds->is_authority = is_authority;
  ds->type = type;
  fill_fake_status(ds);
  if (nickname) {
    vek_asprintf(&ds->description, "directory server \"%s\" at %s:%u",
                 nickname, ds->address, unsigned(dirport));
  } else {
    vek_asprintf(&ds->description, "directory server at %s:%u", ds->address,
                 unsigned(dirport));
  }
  return ds;
}

// Frees the record and what it owns but leaves the lists alone; the caller has to drop the
// pointers they still hold.
void dir_server_free(dir_server_t *ds) {
  smartlist_free_all(ds->auth_dirports);
  vek_free(ds->description);
  vek_free(ds->nickname);
  vek_free(ds->address);
  vek_free_(ds);
}

}  // namespace

dir_server_t *trusted_dir_server_new(const char *nickname, const char *address,
                                     uint16_t ipv4_dirport,
                                     uint16_t ipv4_orport,
                                     const vek_addr_port_t *ipv6_addrport,
                                     const char *digest, const char *v3_digest,
                                     dirinfo_type_t type, double weight) {
  vek_addr_t ipv4;
  char *hostname = nullptr;
  if (address) {
    // This failure comes before hostname is allocated, so returning at once leaks nothing.
    if (vek_addr_lookup(address, AF_INET, &ipv4) != 0) {
      log_warn(LD_CONFIG,
               "Unable to lookup address for directory server at '%s'",
               address);
      return nullptr;
    }
    hostname = vek_strdup(address);
  } else {
    if (!find_my_address(get_options(), AF_INET, LOG_WARN, &ipv4, nullptr,
                         &hostname)) {
      log_warn(LD_CONFIG, "Couldn't find a suitable address when adding "
                          "ourself as a trusted directory server.");
      return nullptr;
    }
    // An own address may be found without a host name; its text form then stands in, so both
    // branches go on with a name.
    if (!hostname)
      hostname = vek_addr_to_str_dup(&ipv4);
  }
  dir_server_t *ds = dir_server_new(true, nickname, hostname, &ipv4,
                                    ipv4_dirport, ipv4_orport, ipv6_addrport,
                                    digest, v3_digest, type, weight);
  // dir_server_new made its own copy, so this one is freed whether or not a record came back.
  vek_free(hostname);
  // The record is null for a negative weight. With a directory port of 80, the port list starts
  // with a legacy entry for port 80, which trusted_dir_server_get_dirport can fall back on; with
  // port 0 there is no such entry.
  if (ds && ds->ipv4_dirport) {
    vek_addr_port_t legacy;
    vek_addr_copy(&legacy.addr, &ds->ipv4_addr);
    legacy.port = ds->ipv4_dirport;
    trusted_dir_server_add_dirport(ds, AUTH_USAGE_LEGACY, &legacy);
  }
  return ds;
}

dir_server_t *fallback_dir_server_new(const vek_addr_t *ipv4_addr,
                                      uint16_t ipv4_dirport,
                                      uint16_t ipv4_orport,
                                      const vek_addr_port_t *ipv6_addrport,
                                      const char *digest, double weight) {
  // The null host name makes the address text serve as the name. ALL_DIRINFO is 127 and so
  // includes V3_DIRINFO (4), but with no v3 digest given none is copied.
  return dir_server_new(false, nullptr, nullptr, ipv4_addr, ipv4_dirport,
                        ipv4_orport, ipv6_addrport, digest, nullptr,
                        ALL_DIRINFO, weight);
}

void trusted_dir_server_add_dirport(dir_server_t *ds,
                                    auth_dirport_usage_t usage,
                                    const vek_addr_port_t *dirport) {
  vek_assert(ds);
  vek_assert(dirport);
  if (BUG(! ds->is_authority))
    return;
  auto *port =
      static_cast<auth_dirport_t *>(vek_malloc_zero(sizeof(auth_dirport_t)));
  port->usage = usage;
  vek_addr_copy(&port->dirport.addr, &dirport->addr);
  port->dirport.port = dirport->port;
  // Order of addition matters: the lookup returns the first entry that fits the usage and family.
  smartlist_add(ensure_list(ds->auth_dirports), port);
}

// Add a record once only: clear_dir_servers frees one record per entry of the fallback list.
void dir_server_add(dir_server_t *ds) {
  vek_assert(ds);
  if (ds->is_authority)
    smartlist_add(ensure_list(trusted_dir_servers), ds);
  smartlist_add(ensure_list(fallback_dir_servers), ds);
  router_dir_info_changed();
}

// Once the loop has run, both lists hold pointers to freed records, so they are emptied before
// router_dir_info_changed is called. The ensure_list calls make this work even if no server was
// ever added.
void clear_dir_servers(void) {
  for (auto *ds : smartlist_items<dir_server_t>(
           ensure_list(fallback_dir_servers)))
    dir_server_free(ds);
  smartlist_clear(fallback_dir_servers);
  smartlist_clear(ensure_list(trusted_dir_servers));
  router_dir_info_changed();
}

void dirlist_free_all(void) {
  // The records must go first, as freeing the lists afterwards releases just the lists themselves.
  clear_dir_servers();
  smartlist_free(trusted_dir_servers);
  smartlist_free(fallback_dir_servers);
}

const smartlist_t *router_get_trusted_dir_servers(void) {
  return router_get_trusted_dir_servers_mutable();
}

const smartlist_t *router_get_fallback_dir_servers(void) {
  return router_get_fallback_dir_servers_mutable();
}

smartlist_t *router_get_trusted_dir_servers_mutable(void) {
  return ensure_list(trusted_dir_servers);
}

smartlist_t *router_get_fallback_dir_servers_mutable(void) {
  return ensure_list(fallback_dir_servers);
}

