// One relay as this process knows it: its consensus entry, descriptor and
// microdescriptor joined. The node list (nodelist.h) owns every node and
// is told by the documents' owners when they come and go; a node only
// points at them. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"

struct microdesc_t;
struct routerinfo_t;
struct routerstatus_t;

// A node's positions on the onion-service directory hash ring.
struct hsdir_index_t {
  uint8_t fetch[DIGEST256_LEN];
  uint8_t store_first[DIGEST256_LEN];
  uint8_t store_second[DIGEST256_LEN];
};

struct node_t {
  int nodelist_idx;  // position in the list; -1 when not listed
  char identity[DIGEST_LEN];  // RSA identity digest; never changes
  // The key this node is entered under in the Ed25519 map; all zero while
  // it is not entered there.
  ed25519_public_key_t ed25519_id;
  microdesc_t *md;     // borrowed from the cache, held (held_by_nodes)
  routerinfo_t *ri;    // borrowed from the router list, or NULL
  routerstatus_t *rs;  // borrowed from the current consensus, or NULL
  // Status taken from the consensus entry at every new consensus.
  unsigned is_running : 1;
  unsigned is_valid : 1;
  unsigned is_fast : 1;
  unsigned is_stable : 1;
  unsigned is_possible_guard : 1;
  unsigned is_exit : 1;
  unsigned is_bad_exit : 1;
  unsigned is_middle_only : 1;
  unsigned is_hs_dir : 1;
  unsigned nickname_warned : 1;  // a by-name lookup was warned about
  unsigned rejects_all : 1;      // an exit refused us by policy
  unsigned ipv6_preferred : 1;   // connect to the IPv6 ORPort
  // An authority's approved-routers marks: never Guard, HSDir or V2Dir;
  // always HSDir.
  unsigned strip_guard : 1;
  unsigned strip_hsdir : 1;
  unsigned strip_v2dir : 1;
  unsigned pin_hsdir : 1;
  // Reachability results of a directory authority's tests.
  unsigned ipv4_reached : 1;
  unsigned ipv6_reached : 1;
  int16_t country;  // GeoIP country of the IPv4 address; -1 unknown
  time_t last_reachable;
  time_t last_reachable6;
  hsdir_index_t hsdir_index;
};
