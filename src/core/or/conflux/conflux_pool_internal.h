// Inside the multipath set pools: the sets still being linked, the four
// pools and the helpers the pool files share (creating, freeing,
// linking, closing). Only the conflux_pool*.cc files include this.
// Main thread only.
#pragma once

#include <cstdint>

#include "core/or/conflux/conflux_cell.h"
#include "core/or/conflux/conflux_st.h"

#include "lib/container/map.h"

// A leg being linked.
struct conflux_unlinked_leg_t {
  circuit_t *circ;  // borrowed; null once the circuit was freed
  // Owned. Client: the LINK it sends, then the LINKED received; exit: the
  // LINK received.
  conflux_cell_link_t *link;
  bool linked;              // ready to join the set
  uint64_t link_sent_usec;  // client: LINK sent; exit: LINK accepted
  uint64_t rtt_usec;        // client: measured at LINKED
};

// A set being linked, or new legs for a linked set.
struct conflux_unlinked_t {
  bool is_client;
  bool is_for_linked_set;  // cfx belongs to a linked set (not owned here)
  conflux_t *cfx;          // owned unless is_for_linked_set
  smartlist_t *legs;       // owned conflux_unlinked_leg_t
};

// The pools of one side (client or exit), keyed by nonce.
digest256map_t *linked_pool(bool is_client);
digest256map_t *unlinked_pool(bool is_client);
conflux_t *linked_pool_get(const uint8_t *nonce, bool is_client);
conflux_unlinked_t *unlinked_pool_get(const uint8_t *nonce, bool is_client);
// The first linked set of that side for which PRED(conflux_t *) holds,
// in pool order, or null.
template <typename Pred>
conflux_t *linked_pool_find(bool is_client, Pred pred) {
  digest256map_t *pool = linked_pool(is_client);
  if (!pool)
    return nullptr;
  for (digest256map_iter_t *it = digest256map_iter_init(pool);
       !digest256map_iter_done(it); it = digest256map_iter_next(pool, it)) {
    const uint8_t *key;
    void *val;
    digest256map_iter_get(it, &key, &val);
    if (pred(static_cast<conflux_t *>(val)))
      return static_cast<conflux_t *>(val);
  }
  return nullptr;
}
// Whether the final teardown has begun.
bool conflux_pool_shutting_down(void);

// The unlinked set of NONCE on that side, created when missing (sharing
// the linked set of the same nonce when there is one).
conflux_unlinked_t *unlinked_get_or_create(const uint8_t *nonce,
                                           bool is_client);
// Frees UNLINKED with its legs (and its set unless is_for_linked_set);
// the caller has taken it out of its pool.
void unlinked_free(conflux_unlinked_t *unlinked);
// Frees a set with its legs and queued messages; null is ignored.
void conflux_free_(conflux_t *cfx);
// CIRC's leg in UNLINKED, or null.
conflux_unlinked_leg_t *unlinked_leg_find(const conflux_unlinked_t *unlinked,
                                          const circuit_t *circ);
// The highest last_seq_sent over CFX's legs (0 without legs).
uint64_t conflux_max_seq_sent(const conflux_t *cfx);
// The highest last_seq_recv over CFX's legs (0 without legs).
uint64_t conflux_max_seq_recv(const conflux_t *cfx);
// Drops (with a bug report) any stream list found on CIRC, which must
// have none.
void validate_circ_has_no_streams(circuit_t *circ);
// The first 8 bytes of NONCE in upper-case hex, in a static buffer.
const char *conflux_nonce_str(const uint8_t *nonce);
// Whether CIRC is on the client side of its set.
bool conflux_circ_is_client(const circuit_t *circ);

// Adds client circuit CIRC, just launched with UNLINKED's nonce, as a leg
// with the LINK it will send.
void unlinked_leg_add(conflux_unlinked_t *unlinked, circuit_t *circ);
// Launching a leg for NONCE (client).
bool conflux_launch_leg(const uint8_t *nonce);
// Removes CIRC's leg from CFX; true when the whole set must come down.
bool cfx_del_leg(conflux_t *cfx, const circuit_t *circ);
