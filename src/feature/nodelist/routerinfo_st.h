// One router descriptor as parsed. The router list owns it;
// routerinfo_free_ (routerinfo.h) releases every owned field. Main thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/or/versions/protover_summary.h"
#include "feature/nodelist/signed_descriptor_st.h"
#include "lib/net/address.h"

struct crypto_pk_t;
struct curve25519_public_key_t;
struct short_policy_t;
struct smartlist_t;

struct routerinfo_t {
  signed_descriptor_t cache_info;
  char *nickname;  // owned; a legal nickname
  vek_addr_t ipv4_addr;
  uint16_t ipv4_orport;
  uint16_t ipv4_dirport;
  vek_addr_t ipv6_addr;  // the first usable "or-address"; unset if none
  uint16_t ipv6_orport;
  char *onion_pkey;  // owned DER of the legacy onion key, or NULL
  size_t onion_pkey_len;
  crypto_pk_t *identity_pkey;                      // owned reference
  curve25519_public_key_t *onion_curve25519_pkey;  // owned, or NULL
  time_t cert_expiration_time;
  char *platform;       // owned; "<unknown>" without a "platform" line
  char *protocol_list;  // owned, or NULL
  uint32_t bandwidthrate;
  uint32_t bandwidthburst;
  uint32_t bandwidthcapacity;
  smartlist_t *exit_policy;           // owned addr_policy_t, in order
  short_policy_t *ipv6_exit_policy;   // owned, or NULL
  int64_t uptime;
  smartlist_t *declared_family;  // owned strings ("family"), or NULL
  smartlist_t *family_ids;       // owned sorted "ed25519:..." or NULL
  char *contact_info;            // owned, or NULL
  unsigned is_hibernating : 1;
  unsigned caches_extra_info : 1;
  unsigned allow_single_hop_exits : 1;
  unsigned wants_to_be_hs_dir : 1;
  unsigned policy_is_reject_star : 1;
  unsigned needs_retest_if_added : 1;
  unsigned supports_tunnelled_dir_requests : 1;
  uint8_t purpose;  // ROUTER_PURPOSE_*
  protover_summary_flags_t pv;
};
