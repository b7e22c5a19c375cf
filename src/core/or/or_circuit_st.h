// The relay side of a circuit: a circuit_t with the previous hop toward
// the origin. Main thread only.
//
// Not built yet: only the previous hop's channel, circuit id and cell
// queue, which the channel multiplexer reads; the crypto, streams, the
// pending-CREATE entry and the DoS buckets arrive with the circuit
// subsystem.
#pragma once

#include <cstdint>

#include "core/or/circuit_st.h"
#include "lib/err/util_bug.h"

struct or_circuit_t {
  circuit_t base_;
  uint32_t p_circ_id;         // circuit id on p_chan
  cell_queue_t p_chan_cells;  // cells waiting to go out on p_chan; owned
  channel_t *p_chan;          // previous hop's channel; may be null
};

// Checked downcasts: the magic must be that of a relay circuit.
inline or_circuit_t *TO_OR_CIRCUIT(circuit_t *x) {
  vek_assert(x->magic == OR_CIRCUIT_MAGIC);
  return reinterpret_cast<or_circuit_t *>(x);
}
inline const or_circuit_t *CONST_TO_OR_CIRCUIT(const circuit_t *x) {
  vek_assert(x->magic == OR_CIRCUIT_MAGIC);
  return reinterpret_cast<const or_circuit_t *>(x);
}
