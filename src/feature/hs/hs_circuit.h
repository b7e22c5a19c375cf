// Onion-service circuits as the circuit code reports them: marked for
// close, freed, repurposed, and streams ending on rendezvous circuits.
// Main thread only.
//
// Not built yet: the client and service halves of the clean-up hooks
// (only the circuit map is cleaned); hs_circ_launch_intro_point launches
// nothing (hs_circuit_service_intro.cc).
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

// ---- Service side: introduction circuits ----------------------------------------
struct extend_info_t;
struct hs_service_t;
struct hs_service_intro_point_t;

// Launches a circuit of SERVICE to its introduction point IP over EI
// (DIRECT: one hop on the first attempt of a single onion service),
// counted in the service's launch window. 0 or -1.
int hs_circ_launch_intro_point(hs_service_t *service,
                               const hs_service_intro_point_t *ip,
                               extend_info_t *ei, bool direct_conn);
// IP's introduction circuit, pending or established, or null.
origin_circuit_t *hs_circ_service_get_intro_circ(
    const hs_service_intro_point_t *ip);
// IP's introduction circuit when it is established, else null.
origin_circuit_t *hs_circ_service_get_established_intro_circ(
    const hs_service_intro_point_t *ip);
