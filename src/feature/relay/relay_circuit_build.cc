// Answering a CREATE once its handshake is done.
#include "feature/relay/relay_circuit_build.h"

#include <cstring>

#include "app/config/config.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/channel/cell_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/onion.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/relay/relay.h"
#include "feature/relay/router.h"
#include "feature/relay/selftest.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// A client reached us on CHAN at the address it says it sees for us: when
// that is an address we publish, our ORPort is reachable in its family.
void note_reachable_from(channel_t *chan) {
  // A connection from a local address says nothing about being reachable from outside, unless
  // private addresses are allowed, and one we opened ourselves does not show that others can
  // connect to us.
  if ((channel_is_local(chan) && !get_options()->ExtendAllowPrivateAddresses) ||
      channel_is_outgoing(chan))
    return;
  // The address is only the peer's claim, so it counts only when it matches one we publish.
  if (!router_addr_is_my_published_addr(&chan->addr_according_to_peer))
    return;
  vek_addr_t remote;
  if (!channel_get_addr_if_possible(chan, &remote))
    return;
  // A peer that connected over IPv4 but reports an IPv6 address for us proves nothing about IPv6,
  // so the two families must agree.
  const int family = vek_addr_family(&chan->addr_according_to_peer);
  if (vek_addr_family(&remote) == family)
    router_orport_found_reachable(family);
}

}  // namespace

int onionskin_answer(or_circuit_t *circ, const created_cell_t *created_cell,
                     int crypto_alg, const uint8_t *keys, size_t keys_len,
                     const uint8_t *rend_circ_nonce) {
  if (BUG(!circ) || BUG(!created_cell) || BUG(!keys) ||
      BUG(!rend_circ_nonce))
    return -1;
  cell_t cell;
  // Zeroed so that bytes the formatting does not fill cannot carry stack contents to the peer.
  memset(&cell, 0, sizeof(cell));
  // Formatting comes before the circuit is touched; a failure here leaves its state and crypto as
  // they were.
  if (created_cell_format(&cell, created_cell) < 0) {
    log_warn(LD_BUG, "couldn't format created cell (type=%d, len=%d).",
             int(created_cell->cell_type), int(created_cell->handshake_len));
    return -1;
  }
  cell.circ_id = circ->p_circ_id;
  circuit_set_state(&circ->base_, CIRCUIT_STATE_OPEN);
  // The keys must be in place before the answer is queued, as the previous hop may send relay
  // cells once it has it. On failure the circuit is already marked open, so the caller has to
  // close it.
  if (relay_crypto_init(crypto_alg, &circ->crypto, keys, keys_len) < 0) {
    log_warn(LD_BUG, "Circuit initialization failed.");
    return -1;
  }
  memcpy(circ->rend_circ_nonce, rend_circ_nonce, DIGEST_LEN);
  if (append_cell_to_circuit_queue(&circ->base_, circ->p_chan, &cell,
                                   CELL_DIRECTION_IN, 0) < 0)
    return -1;
  log_debug(LD_CIRC, "Finished sending '%s' cell.",
            created_cell->cell_type == CELL_CREATED_FAST ? "created_fast"
                                                         : "created");
  // Reached only once the answer is queued; a failed answer does not count towards reachability.
  note_reachable_from(circ->p_chan);
  return 0;
}
