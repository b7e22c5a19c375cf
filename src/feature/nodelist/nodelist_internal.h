// The one node list, shared by the node-list files. Main thread only.
#pragma once

#include <ctime>

#include "feature/nodelist/address_set.h"

struct digest256map_t;
struct digestmap_t;
struct node_t;
struct smartlist_t;

struct nodelist_t {
  smartlist_t *nodes;             // every node; index == nodelist_idx
  digestmap_t *nodes_by_id;       // identity -> node
  digest256map_t *nodes_by_ed_id;  // ed25519_id -> node (non-zero keys)
  address_set_t *node_addrs;       // the relay-address set
  digestmap_t *reentry_set;        // address-and-port items -> marker
  time_t live_consensus_valid_after;  // of the last live build
  int use_family_lists;  // "use-family-lists"
  int use_family_ids;    // "use-family-ids"
};

// The list, or NULL before first use.
nodelist_t *nodelist_get(void);
// The list, created when needed.
nodelist_t *nodelist_get_or_create(void);
// Replaces both address sets by empty ones sized for N_ADDRESSES.
void nodelist_reset_address_sets(nodelist_t *nl, int n_addresses);
// Adds the addresses of NODE's documents to the address sets.
void node_add_to_address_set(const node_t *node);
void nodelist_free_address_sets(nodelist_t *nl);
// The nickname of NODE's entry, else of its descriptor, else NULL.
const char *node_nickname_or_null(const node_t *node);
