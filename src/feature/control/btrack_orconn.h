// The bootstrap tracker's records of OR connections, reachable by the
// connection's global id and by its channel's, and the mapping of their
// states to bootstrap phases. Main thread only.
#pragma once

#include <cstdint>

#include "lib/container/ht.h"

struct bt_orconn_t {
  ht_entry<bt_orconn_t> gid_node;
  ht_entry<bt_orconn_t> chan_node;
  uint64_t gid = 0;   // 0 until known
  uint64_t chan = 0;  // 0 until known
  int proxy_type = 0;
  uint8_t state = 0;
  bool is_orig = false;  // a circuit was launched over it
  bool is_onehop = true;  // only one-hop circuits used it so far
};

// The record of (GID, CHAN), at least one non-zero (fatal), made when
// there is none; a record found by one key learns the other.
bt_orconn_t *bto_find_or_new(uint64_t gid, uint64_t chan);
// Removes and frees the record of GID, if any; false when there was none.
bool bto_delete(uint64_t gid);
void bto_init_maps(void);
void bto_clear_maps(void);

// Bootstrap reports for a launched record's state: for any connection and
// for connections carrying multi-hop circuits.
void bto_cevent_anyconn(const bt_orconn_t *bto);
void bto_cevent_apconn(const bt_orconn_t *bto);
// Forgets that a first connection opened.
void bto_cevent_reset(void);
