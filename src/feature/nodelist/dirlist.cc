#include "feature/nodelist/dirlist.h"

#include <sys/socket.h>

#include <cstring>

#include "feature/nodelist/nodelist.h"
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

smartlist_t *ensure_list(smartlist_t *&list) {
  if (!list)
    list = smartlist_new();
  return list;
}

// Takes the IPv6 address and port when both are valid and of family IPv6.
void set_ipv6(dir_server_t *ds, const vek_addr_port_t *ipv6) {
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

// The common part of both kinds of record; null for a missing address or
// a negative weight.
dir_server_t *dir_server_new(bool is_authority, const char *nickname,
                             const char *hostname, const vek_addr_t *ipv4,
                             uint16_t dirport, uint16_t orport,
                             const vek_addr_port_t *ipv6, const char *digest,
                             const char *v3_digest, dirinfo_type_t type,
                             double weight) {
  if (!ipv4 || weight < 0)
    return nullptr;
  auto *ds = static_cast<dir_server_t *>(vek_malloc_zero(sizeof(dir_server_t)));
  ds->nickname = nickname ? vek_strdup(nickname) : nullptr;
  ds->address = hostname ? vek_strdup(hostname) : vek_addr_to_str_dup(ipv4);
  vek_addr_copy(&ds->ipv4_addr, ipv4);
  ds->ipv4_dirport = dirport;
  ds->ipv4_orport = orport;
  set_ipv6(ds, ipv6);
  ds->weight = weight;
  memcpy(ds->digest, digest, DIR_SERVER_DIGEST_LEN);
  if (v3_digest && (type & V3_DIRINFO))
    memcpy(ds->v3_identity_digest, v3_digest, DIR_SERVER_DIGEST_LEN);
  ds->is_running = 1;
  ds->is_authority = is_authority;
  ds->type = type;
  if (nickname) {
    vek_asprintf(&ds->description, "directory server \"%s\" at %s:%u",
                 nickname, ds->address, unsigned(dirport));
  } else {
    vek_asprintf(&ds->description, "directory server at %s:%u", ds->address,
                 unsigned(dirport));
  }
  return ds;
}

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
  if (!address) {
    // Listing ourselves needs our own address, found by the start-up code.
    log_warn(LD_CONFIG, "Couldn't find a suitable address when adding "
                        "ourself as a trusted directory server.");
    return nullptr;
  }
  vek_addr_t ipv4;
  if (vek_addr_lookup(address, AF_INET, &ipv4) != 0) {
    log_warn(LD_CONFIG, "Unable to lookup address for directory server at '%s'",
             address);
    return nullptr;
  }
  dir_server_t *ds = dir_server_new(true, nickname, address, &ipv4,
                                    ipv4_dirport, ipv4_orport, ipv6_addrport,
                                    digest, v3_digest, type, weight);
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
  smartlist_add(ensure_list(ds->auth_dirports), port);
}

void dir_server_add(dir_server_t *ds) {
  vek_assert(ds);
  if (ds->is_authority)
    smartlist_add(ensure_list(trusted_dir_servers), ds);
  smartlist_add(ensure_list(fallback_dir_servers), ds);
}

void clear_dir_servers(void) {
  for (auto *ds : smartlist_items<dir_server_t>(
           ensure_list(fallback_dir_servers)))
    dir_server_free(ds);
  smartlist_clear(fallback_dir_servers);
  smartlist_clear(ensure_list(trusted_dir_servers));
}

void dirlist_free_all(void) {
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

namespace {

bool has_digest(const dir_server_t *ds, const char *digest) {
  return !memcmp(ds->digest, digest, DIR_SERVER_DIGEST_LEN);
}

}  // namespace

dir_server_t *router_get_trusteddirserver_by_digest(const char *digest) {
  for (auto *ds : smartlist_items<dir_server_t>(
           router_get_trusted_dir_servers_mutable())) {
    if (has_digest(ds, digest))
      return ds;
  }
  return nullptr;
}

dir_server_t *trusteddirserver_get_by_v3_auth_digest(const char *v3_digest) {
  for (auto *ds : smartlist_items<dir_server_t>(
           router_get_trusted_dir_servers_mutable())) {
    if ((ds->type & V3_DIRINFO) &&
        !memcmp(ds->v3_identity_digest, v3_digest, DIR_SERVER_DIGEST_LEN))
      return ds;
  }
  return nullptr;
}

dir_server_t *router_get_fallback_dirserver_by_digest(const char *digest) {
  if (!digest)
    return nullptr;
  for (auto *ds : smartlist_items<dir_server_t>(
           router_get_fallback_dir_servers_mutable())) {
    if (has_digest(ds, digest))
      return ds;
  }
  return nullptr;
}

int get_n_authorities(dirinfo_type_t type) {
  int n = 0;
  for (auto *ds : smartlist_items<dir_server_t>(
           router_get_trusted_dir_servers_mutable())) {
    if (ds->type & type)
      ++n;
  }
  return n;
}

bool router_digest_is_trusted_dir_type(const char *digest,
                                       dirinfo_type_t type) {
  for (const dir_server_t *ds :
       smartlist_items<const dir_server_t>(router_get_trusted_dir_servers())) {
    if (has_digest(ds, digest) && (type == NO_DIRINFO || (ds->type & type)))
      return true;
  }
  return false;
}

bool router_digest_is_fallback_dir(const char *digest) {
  for (const dir_server_t *ds :
       smartlist_items<const dir_server_t>(router_get_fallback_dir_servers())) {
    if (!ds->is_authority && has_digest(ds, digest))
      return true;
  }
  return false;
}

void dirlist_set_status(const char *digest, bool up) {
  for (dir_server_t *ds :
       smartlist_items<dir_server_t>(router_get_fallback_dir_servers_mutable())) {
    if (has_digest(ds, digest))
      ds->is_running = up;
  }
}

void dirlist_add_trusted_dir_addresses(void) {
  for (const dir_server_t *ds :
       smartlist_items<const dir_server_t>(router_get_trusted_dir_servers())) {
    nodelist_add_addr_to_address_set(&ds->ipv4_addr, ds->ipv4_orport,
                                     ds->ipv4_dirport);
    if (vek_addr_family(&ds->ipv6_addr) != AF_UNSPEC)
      nodelist_add_addr_to_address_set(&ds->ipv6_addr, ds->ipv6_orport, 0);
    if (!ds->auth_dirports)
      continue;
    for (const auth_dirport_t *p :
         smartlist_items<const auth_dirport_t>(ds->auth_dirports))
      nodelist_add_addr_to_address_set(&p->dirport.addr, 0, p->dirport.port);
  }
}
