/*
 * Applies the layers of relay crypto in place to a cell's payload. A received cell enters through
 * relay_decrypt_cell, which peels hop after hop when it arrives at the circuit's origin, and
 * otherwise lets a relay process its single layer according to direction. Cells made here start
 * with an originate call on the target layer; at the origin the layers of the nearer hops are then
 * wrapped around it.
 */
#include "core/or/relay/relay_crypto_circuit.h"

#include <cstring>

#include "app/config/config.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/channel/cell_st.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// Peels CELL hop by hop from the first hop of CIRC until one recognises it.
int origin_peel(origin_circuit_t *circ, cell_t *cell,
                crypt_path_t **layer_hint, bool *recognized) {
  crypt_path_t *thishop = circ->cpath;
  // Tested before the loop because the loop body runs once before its own condition is checked.
  if (thishop->state != CPATH_STATE_OPEN) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Relay cell before first created cell? Closing.");
    return -1;
  }
  // The hops form a ring, so returning to the first one ends the walk, and the test must sit at
  // the bottom or no hop would be tried. Each call works on the payload the previous hop left.
  // With hops 1 and 2 open and hop 3 still being built, the cell is tried on 1, then 2, and then
  // refused.
  do {
    if (relay_crypt_client_backward(&thishop->crypto, cell->command,
                                    cell->payload)) {
      *recognized = true;
      *layer_hint = thishop;
      return 0;
    }
    thishop = thishop->next;
  } while (thishop != circ->cpath && thishop->state == CPATH_STATE_OPEN);
  log_fn(get_protocol_warning_severity_level(), LD_OR,
         "Incoming cell at client not recognized. Closing.");
  return -1;
}

}  // namespace

int relay_decrypt_cell(circuit_t *circ, cell_t *cell,
                       cell_direction_t cell_direction,
                       crypt_path_t **layer_hint, bool *recognized) {
  vek_assert(circ);
  vek_assert(cell);
  vek_assert(recognized);
  vek_assert(cell_direction == CELL_DIRECTION_IN ||
             cell_direction == CELL_DIRECTION_OUT);

  if (cell_direction == CELL_DIRECTION_IN && CIRCUIT_IS_ORIGIN(circ))
    return origin_peel(TO_ORIGIN_CIRCUIT(circ), cell, layer_hint, recognized);

  relay_crypto_t *crypto = &TO_OR_CIRCUIT(circ)->crypto;
  if (cell_direction == CELL_DIRECTION_OUT) {
    // An unrecognised cell also returns 0, so the caller must read *RECOGNIZED to tell a cell for
    // this relay from one that is not.
    if (relay_crypt_relay_forward(crypto, cell->command, cell->payload))
      *recognized = true;
  } else {
    // Toward the origin a relay only adds its layer.
    relay_crypt_relay_backward(crypto, cell->command, cell->payload);
  }
  return 0;
}

void relay_encrypt_cell_outbound(cell_t *cell, origin_circuit_t *circ,
                                 crypt_path_t *layer_hint) {
  // LAYER_HINT must be a hop of CIRC, or the walk back would miss its end. For hop 3 the calls are
  // originate on 3, then forward on 2 and 1; for the first hop the loop does not run.
  crypt_path_t *thishop = layer_hint;
  relay_crypt_client_originate(&thishop->crypto, cell->command,
                               cell->payload);
  // Then the layers of the hops before it, the first hop's last.
  while (thishop != circ->cpath) {
    thishop = thishop->prev;
    relay_crypt_client_forward(&thishop->crypto, cell->command,
                               cell->payload);
  }
}

int relay_encrypt_cell_inbound(cell_t *cell, or_circuit_t *or_circ) {
  if (relay_crypt_relay_originate(&or_circ->crypto, cell->command,
                                  cell->payload) < 0) {
    // Clears header and payload together, so the unencrypted body does not stay in a cell the
    // caller still holds.
    memset(cell, 0, sizeof(*cell));
    return -1;
  }
  return 0;
}
