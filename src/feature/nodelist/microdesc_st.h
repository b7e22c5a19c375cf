// One microdescriptor as parsed. The microdescriptor cache owns it;
// microdesc_free_ (microdesc.h) releases every owned field. Main thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "feature/nodelist/saved_location.h"
#include "lib/container/ht.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/net/address.h"

struct curve25519_public_key_t;
struct ed25519_public_key_t;
struct nodefamily_t;
struct short_policy_t;
struct smartlist_t;

struct microdesc_t {
  ht_entry<microdesc_t> node;  // the cache's map link and cached hash
  time_t last_listed;  // "@last-listed", else 0
  unsigned saved_location : 3;  // saved_location_t
  unsigned no_save : 1;
  unsigned held_in_map : 1;
  unsigned policy_is_reject_star : 1;
  unsigned held_by_nodes;  // nodes whose md is this one
  off_t off;               // of the body in its file (or parsed text)
  // From "onion-key" to the next microdescriptor: owned NUL-terminated
  // copy, except when saved_location is SAVED_IN_CACHE (mapped).
  char *body;
  size_t bodylen;
  char digest[DIGEST256_LEN];  // SHA-256 of the body
  curve25519_public_key_t *onion_curve25519_pkey;  // owned, or NULL
  ed25519_public_key_t *ed25519_identity_pkey;     // owned, or NULL
  vek_addr_t ipv6_addr;
  uint16_t ipv6_orport;
  nodefamily_t *family;      // counted reference, or NULL
  smartlist_t *family_ids;   // owned strings ("family-ids"), or NULL
  short_policy_t *exit_policy;       // owned "p", or NULL
  short_policy_t *ipv6_exit_policy;  // owned "p6", or NULL
};
