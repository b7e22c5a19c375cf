// Onion-service circuits as the circuit code reports them: marked for
// close, freed, repurposed, streams ending on rendezvous circuits, and the
// service-side statistics. Main thread only.
//
// Not built yet: the client and service halves of the clean-up hooks
// (only the circuit map is cleaned) and the statistics.
#pragma once

#include <cstdint>

struct circuit_t;
struct ed25519_public_key_t;
struct origin_circuit_t;

// CIRC was marked for close / is being freed / changes purpose: a circuit
// holding an onion-service token leaves the circuit map.
void hs_circ_cleanup_on_close(circuit_t *circ);
void hs_circ_cleanup_on_free(circuit_t *circ);
void hs_circ_cleanup_on_repurpose(circuit_t *circ);
// Whether CIRC's rendezvous cookie was already sent in an INTRODUCE1. Now:
// false.
bool hs_circ_is_rend_sent_in_intro1(const origin_circuit_t *circ);
// Counts a rendezvous launched by a service (statistics).
void hs_stats_note_service_rendezvous_launch(void);
// The services' INTRODUCE2 cells received and rendezvous circuits
// launched since start-up (heartbeat). Now: nothing is counted, so 0.
uint64_t hs_stats_get_n_introduce2_v3_cells(void);
uint64_t hs_stats_get_n_rendezvous_launches(void);
// The metric of the service's rendezvous circuits that failed, by reason.
inline constexpr int HS_METRICS_NUM_FAILED_RDV = 5;
// Adds AMOUNT to the per-service METRIC (with PORT and REASON_LABEL, may
// be null) of the service IDENTITY_PK. Now: no service, nothing counted.
void hs_metrics_update_by_ident(int metric,
                                const ed25519_public_key_t *identity_pk,
                                unsigned port, const char *reason_label,
                                long amount);
