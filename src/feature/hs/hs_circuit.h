// Onion-service circuits as the circuit code reports them: marked for
// close, freed, repurposed, and streams ending on rendezvous circuits.
// Main thread only.
//
// Not built yet: the client and service halves of the clean-up hooks
// (only the circuit map is cleaned); the client's senders send nothing
// and fail (-1), congestion control is not set up.
#pragma once

#include <cstddef>
#include <cstdint>

struct circuit_t;
struct hs_desc_intro_point_t;
struct hs_pow_solution_t;
struct hs_subcredential_t;
struct origin_circuit_t;

// CIRC was marked for close / is being freed / changes purpose: a circuit
// holding an onion-service token leaves the circuit map.
void hs_circ_cleanup_on_close(circuit_t *circ);
void hs_circ_cleanup_on_free(circuit_t *circ);
void hs_circ_cleanup_on_repurpose(circuit_t *circ);
// Whether CIRC's rendezvous cookie was already sent in an INTRODUCE1. Now:
// false.
bool hs_circ_is_rend_sent_in_intro1(const origin_circuit_t *circ);

// ---- Client side ----------------------------------------------------------------

// Sends INTRODUCE1 on INTRO_CIRC for REND_CIRC, to the descriptor's point
// IP, with SUBCREDENTIAL and POW_SOLUTION (may be null). 0, or -1 (a broken
// rendezvous circuit is closed).
int hs_circ_send_introduce1(origin_circuit_t *intro_circ,
                            origin_circuit_t *rend_circ,
                            const hs_desc_intro_point_t *ip,
                            const hs_subcredential_t *subcredential,
                            const hs_pow_solution_t *pow_solution);
// Sends ESTABLISH_RENDEZVOUS on CIRC (9) with a new cookie and client key
// pair kept in its identifier. 0 or -1.
int hs_circ_send_establish_rendezvous(origin_circuit_t *circ);
// Gives CIRC a new congestion-control state with SENDME_INC, for a
// single-onion path when IS_SINGLE_ONION.
void hs_circ_setup_congestion_control(origin_circuit_t *circ,
                                      uint8_t sendme_inc,
                                      bool is_single_onion);
// Adds to CIRC the end-to-end hop keyed from the rendezvous NTOR_KEY_SEED
// (SEED_LEN bytes), as the service (18 → 19) or the client (10 or 11 → 12).
// 0 or -1.
int hs_circuit_setup_e2e_rend_circ(origin_circuit_t *circ,
                                   const uint8_t *ntor_key_seed,
                                   size_t seed_len, bool is_service_side);
