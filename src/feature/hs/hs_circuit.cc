// No onion-service circuit exists yet.
#include "feature/hs/hs_circuit.h"

void hs_circ_cleanup_on_close(circuit_t *) {}

void hs_circ_cleanup_on_free(circuit_t *) {}

void hs_circ_cleanup_on_repurpose(circuit_t *) {}

bool hs_circ_is_rend_sent_in_intro1(const origin_circuit_t *) { return false; }

void hs_dec_rdv_stream_counter(origin_circuit_t *) {}

void hs_stats_note_service_rendezvous_launch(void) {}

void hs_metrics_update_by_ident(int, const ed25519_public_key_t *, unsigned,
                                const char *, long) {}
