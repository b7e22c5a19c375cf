// Finding configured directory servers by identity and address, and the
// authority port that serves a kind of request.
#include <sys/socket.h>

#include <cstring>

#include "app/config/config.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirclient/dirclient.h"
#include "feature/nodelist/dirlist.h"
#include "feature/relay/router.h"
#include "lib/err/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Digests are binary and may contain zero bytes, so they are compared by fixed length and not as
// strings.
bool has_digest(const dir_server_t *ds, const char *digest) {
  return !memcmp(ds->digest, digest, DIR_SERVER_DIGEST_LEN);
}

// Whether a server of kind DS_TYPE offers TYPE (NO_DIRINFO: any kind).
bool offers(dirinfo_type_t ds_type, dirinfo_type_t type) {
  // NO_DIRINFO is 0 and would fail the bit test, hence its own case. A server with V3_DIRINFO and
  // BRIDGE_DIRINFO has 4 + 16 = 20; asked for EXTRAINFO_DIRINFO (32), 20 & 32 is 0 and the answer
  // is no.
  return type == NO_DIRINFO || (ds_type & type);
}

}  // namespace

// DIGEST must not be null here, unlike in the fallback lookup.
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
    // The bit is tested first because a record without it holds no v3 identity, just zeroed bytes
    // that must not count as a match.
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

bool router_digest_is_fallback_dir(const char *digest) {
  return router_get_fallback_dirserver_by_digest(digest) != nullptr;
}

int get_n_authorities(dirinfo_type_t type) {
  int n = 0;
  for (auto *ds : smartlist_items<dir_server_t>(
           router_get_trusted_dir_servers_mutable())) {
    // One shared bit is enough. NO_DIRINFO is not a wildcard here as it is in offers: it shares no
    // bit with a server, so the count is 0.
    if (ds->type & type)
      ++n;
  }
  return n;
}

bool router_digest_is_trusted_dir_type(const char *digest,
                                       dirinfo_type_t type) {
  // Asked before the list is searched, so a relay running as an authority recognises its own
  // identity even if it has no record in the list.
  if (authdir_mode(get_options()) && router_digest_is_me(digest))
    return true;
  for (const dir_server_t *ds :
       smartlist_items<const dir_server_t>(router_get_trusted_dir_servers())) {
    // Identity and kind are tested together, so a record with the right identity but the wrong
    // kind does not end the search.
    if (has_digest(ds, digest) && offers(ds->type, type))
      return true;
  }
  return false;
}

bool router_addr_is_trusted_dir_type(const vek_addr_t *addr,
                                     dirinfo_type_t type) {
  const int family = vek_addr_family(addr);
  if (family != AF_INET && family != AF_INET6)
    return false;
  for (const dir_server_t *ds :
       smartlist_items<const dir_server_t>(router_get_trusted_dir_servers())) {
    if (!offers(ds->type, type))
      continue;
    // Picks the server's address of the same family as ADDR, so an IPv4 address is never compared
    // with an IPv6 one.
    const vek_addr_t *own = family == AF_INET ? &ds->ipv4_addr : &ds->ipv6_addr;
    if (!vek_addr_compare(own, addr, CMP_EXACT))
      return true;
  }
  return false;
}

const vek_addr_port_t *trusted_dir_server_get_dirport_exact(
    const dir_server_t *ds, auth_dirport_usage_t usage, int family) {
  vek_assert(ds);
  // Another family is reported as a bug, but the search still runs.
  vek_assert_nonfatal(family == AF_INET || family == AF_INET6);
  if (!ds->auth_dirports)
    return nullptr;
  for (const auth_dirport_t *port :
       smartlist_items<const auth_dirport_t>(ds->auth_dirports)) {
    // The returned pointer leads into the server's record and is valid until that record is freed,
    // for instance by clear_dir_servers.
    if (port->usage == usage && vek_addr_family(&port->dirport.addr) == family)
      return &port->dirport;
  }
  return nullptr;
}

const vek_addr_port_t *trusted_dir_server_get_dirport(
    const dir_server_t *ds, auth_dirport_usage_t usage, int family) {
  const vek_addr_port_t *port =
      trusted_dir_server_get_dirport_exact(ds, usage, family);
  // Only the usage is relaxed, not the family. Take an authority with a legacy IPv4 port and an
  // upload IPv6 port: an upload over IPv4 gets the legacy port, while voting over IPv6 gets null.
  // The usage test spares a second, identical search.
  if (!port && usage != AUTH_USAGE_LEGACY)
    port = trusted_dir_server_get_dirport_exact(ds, AUTH_USAGE_LEGACY, family);
  return port;
}

// Voting is grouped by subject, not direction: fetching votes and detached signatures counts as
// voting along with uploading them, and not as a download.
auth_dirport_usage_t auth_dirport_usage_for_purpose(int dir_purpose) {
  switch (dir_purpose) {
    case DIR_PURPOSE_FETCH_SERVERDESC:
    case DIR_PURPOSE_FETCH_EXTRAINFO:
    case DIR_PURPOSE_FETCH_CONSENSUS:
    case DIR_PURPOSE_FETCH_CERTIFICATE:
    case DIR_PURPOSE_FETCH_MICRODESC:
      return AUTH_USAGE_DOWNLOAD;
    case DIR_PURPOSE_UPLOAD_DIR:
      return AUTH_USAGE_UPLOAD;
    case DIR_PURPOSE_UPLOAD_VOTE:
    case DIR_PURPOSE_UPLOAD_SIGNATURES:
    case DIR_PURPOSE_FETCH_STATUS_VOTE:
    case DIR_PURPOSE_FETCH_DETACHED_SIGNATURES:
      return AUTH_USAGE_VOTING;
    // A new purpose that authority ports should serve needs a case above, or it ends up here.
    default:
      vek_assert_nonfatal_unreached();
      return AUTH_USAGE_LEGACY;
  }
}
