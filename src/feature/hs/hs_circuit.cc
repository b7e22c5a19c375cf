#include "feature/hs/hs_circuit.h"

#include "core/or/circuit_st.h"
#include "feature/hs/hs_circuitmap.h"

namespace {

// A circuit keeps its token only while it serves that token's purpose:
// once it closes, goes away or changes purpose, lookups must not find it.
void leave_circuitmap(circuit_t *circ) {
  if (circ && circ->hs_token)
    hs_circuitmap_remove_circuit(circ);
}

}  // namespace

void hs_circ_cleanup_on_close(circuit_t *circ) { leave_circuitmap(circ); }

void hs_circ_cleanup_on_free(circuit_t *circ) { leave_circuitmap(circ); }

void hs_circ_cleanup_on_repurpose(circuit_t *circ) { leave_circuitmap(circ); }

bool hs_circ_is_rend_sent_in_intro1(const origin_circuit_t *) { return false; }
