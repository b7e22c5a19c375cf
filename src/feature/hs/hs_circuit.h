// Onion-service circuits as the circuit code reports them: marked for
// close, freed, repurposed, and streams ending on rendezvous circuits.
// Main thread only.
//
// Not built yet: the client and service halves of the clean-up hooks
// (only the circuit map is cleaned).
#pragma once

struct circuit_t;
struct origin_circuit_t;

// CIRC was marked for close / is being freed / changes purpose: a circuit
// holding an onion-service token leaves the circuit map.
void hs_circ_cleanup_on_close(circuit_t *circ);
void hs_circ_cleanup_on_free(circuit_t *circ);
void hs_circ_cleanup_on_repurpose(circuit_t *circ);
// Whether CIRC's rendezvous cookie was already sent in an INTRODUCE1. Now:
// false.
bool hs_circ_is_rend_sent_in_intro1(const origin_circuit_t *circ);
