// The client's onion-service senders, until the circuit code sends them:
// nothing is sent and each reports failure.
#include "feature/hs/hs_circuit.h"

int hs_circ_send_introduce1(origin_circuit_t *, origin_circuit_t *,
                            const hs_desc_intro_point_t *,
                            const hs_subcredential_t *,
                            const hs_pow_solution_t *) {
  return -1;
}

int hs_circ_send_establish_rendezvous(origin_circuit_t *) { return -1; }

void hs_circ_setup_congestion_control(origin_circuit_t *, uint8_t, bool) {}

int hs_circuit_setup_e2e_rend_circ(origin_circuit_t *, const uint8_t *,
                                   size_t, bool) {
  return -1;
}
