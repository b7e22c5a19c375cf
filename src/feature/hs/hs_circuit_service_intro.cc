// A service's introduction circuits as the service engine looks them up
// in the circuit map, their launch and their opening. Launching and
// opening are least forms until the service's circuits are built.
#include "core/or/circuit_st.h"
#include "core/or/origin_circuit_st.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_service.h"
#include "lib/log/log.h"

int hs_circ_launch_intro_point(hs_service_t *service,
                               const hs_service_intro_point_t *,
                               extend_info_t *, bool) {
  log_info(LD_REND, "Introduction circuits are not launched yet for service "
           "%s.", service->onion_address);
  return -1;
}

origin_circuit_t *hs_circ_service_get_intro_circ(
    const hs_service_intro_point_t *ip) {
  return hs_circuitmap_get_intro_circ_v3_service_side(&ip->auth_key_kp.pubkey);
}

origin_circuit_t *hs_circ_service_get_established_intro_circ(
    const hs_service_intro_point_t *ip) {
  origin_circuit_t *circ = hs_circ_service_get_intro_circ(ip);
  return circ && circ->base_.purpose == CIRCUIT_PURPOSE_S_INTRO_OPEN ? circ
                                                                 : nullptr;
}

void hs_service_circuit_has_opened(origin_circuit_t *) {}
