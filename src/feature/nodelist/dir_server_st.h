// One configured directory server: a directory authority (with its v3
// identity and extra directory ports) or a fallback directory cache.
// Records are owned by the fallback list of dirlist.h. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "feature/nodelist/dirinfo_type.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/net/address.h"

struct smartlist_t;

inline constexpr int DIR_SERVER_DIGEST_LEN = 20;

// Which requests an extra directory port of an authority serves.
enum auth_dirport_usage_t {
  AUTH_USAGE_LEGACY = 0,    // any request
  AUTH_USAGE_UPLOAD = 1,    // "upload="
  AUTH_USAGE_VOTING = 2,    // "vote="
  AUTH_USAGE_DOWNLOAD = 3,  // "download="
};

struct auth_dirport_t {
  auth_dirport_usage_t usage;
  vek_addr_port_t dirport;
};

struct dir_server_t {
  char *description;  // owned: "directory server ... at address:port"
  char *nickname;     // owned; null for fallbacks
  char *address;      // owned: the configured host name or address text
  vek_addr_t ipv4_addr;
  uint16_t ipv4_dirport;
  uint16_t ipv4_orport;
  vek_addr_t ipv6_addr;  // unset unless a valid IPv6 address was given
  uint16_t ipv6_orport;  // 0 unless ipv6_addr is set
  double weight;         // relative weight among configured servers
  char digest[DIR_SERVER_DIGEST_LEN];              // RSA identity
  char v3_identity_digest[DIR_SERVER_DIGEST_LEN];  // authorities with V3
  unsigned is_running : 1;
  unsigned is_authority : 1;
  unsigned has_accepted_serverdesc : 1;
  dirinfo_type_t type;
  time_t addr_current_at;  // certificate the address was taken from
  smartlist_t *auth_dirports;  // owned auth_dirport_t, or null
  // The server as a consensus-like entry for directory picks: nickname,
  // identity, addresses and ports, is_authority; its last_dir_503_at is
  // kept like a consensus entry's.
  routerstatus_t fake_status;
};
