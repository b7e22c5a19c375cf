// Relay-cell crypto on circuits: a relay removes or adds its one layer; the
// origin adds the layers of every hop up to the one a cell is for, and
// peels received cells hop by hop until one hop recognises them. The
// per-layer work is relay_crypto.h's; this walks circuits and hops. Main
// thread only.
#pragma once

#include "core/or/relay/relay.h"

struct cell_t;
struct circuit_t;
struct crypt_path_t;
struct or_circuit_t;
struct origin_circuit_t;

// Removes layers from CELL received on CIRC travelling in CELL_DIRECTION.
// Sets *RECOGNIZED (callers start it at false) when the cell is for this
// node, and at the origin *LAYER_HINT to the hop that sent it. 0, or -1
// when the circuit must be closed (logged here).
int relay_decrypt_cell(circuit_t *circ, cell_t *cell,
                       cell_direction_t cell_direction,
                       crypt_path_t **layer_hint, bool *recognized);
// The origin prepares CELL for hop LAYER_HINT of CIRC.
void relay_encrypt_cell_outbound(cell_t *cell, origin_circuit_t *circ,
                                 crypt_path_t *layer_hint);
// A relay prepares CELL it originates toward the origin on OR_CIRC. 0, or
// -1 when the circuit's crypto is of no known kind (CELL is then zeroed).
int relay_encrypt_cell_inbound(cell_t *cell, or_circuit_t *or_circ);
