// A multipath set (conflux set) and its linked legs. A set is owned by
// its pool (or, while it is being linked, by its unlinked set); the legs
// are owned by the set; a leg's circuit is not. Main thread only.
#pragma once

#include <cstdint>

#include "core/or/conflux/conflux_cell.h"

struct circuit_t;
struct smartlist_t;

// Scheduling algorithms that choose the leg of the next message.
inline constexpr uint8_t CONFLUX_ALG_MINRTT = 0;
inline constexpr uint8_t CONFLUX_ALG_LOWRTT = 1;
inline constexpr uint8_t CONFLUX_ALG_CWNDRTT = 2;

// One linked leg of a set.
struct conflux_leg_t {
  uint64_t last_seq_recv;  // last multiplexed number received on this leg
  uint64_t last_seq_sent;  // last multiplexed number sent on this leg
  uint64_t rtt_usec;       // 0 unknown, UINT64_MAX unusable
  // Client: when its LINK went out; exit: when its LINKED went out
  // (monotonic microseconds).
  uint64_t linked_sent_usec;
  circuit_t *circ;  // borrowed; the leg leaves the set before it is freed
};

struct conflux_t {
  uint8_t alg;                // CONFLUX_ALG_*
  smartlist_t *legs;          // owned conflux_leg_t
  smartlist_t *ooo_q;         // owned conflux_msg_t, a heap by sequence
  uint64_t ooo_q_alloc_cost;  // bytes held by ooo_q
  uint64_t last_seq_delivered;
  conflux_leg_t *curr_leg;  // the leg now sending; may be null
  conflux_leg_t *prev_leg;  // the leg before the last switch; may be null
  uint8_t nonce[CONFLUX_NONCE_LEN];  // key in the pools; wiped when freed
  bool in_full_teardown;  // the set sends nothing more and is closing
  unsigned num_leg_launch;  // client: launches since creation or linking
};
