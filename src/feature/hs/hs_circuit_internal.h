// Internals shared by the onion-service circuit files. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "app/config/safelogging.h"
#include "core/or/circuit/onion.h"
#include "feature/hs/hs_service.h"
#include "lib/malloc/malloc.h"

struct hs_cell_introduce2_data_t;
struct extend_info_t;
struct hs_ident_circuit_t;

// The objects a service circuit's identifier names: the service (by its
// identity key), the introduction point (by intro_auth_pk, in the current
// descriptor, else the next) and the descriptor holding that point. Any may
// be null.
struct hs_circ_objects_t {
  hs_service_t *service;
  hs_service_intro_point_t *ip;
  hs_service_descriptor_t *desc;
};
// IDENT is required.
hs_circ_objects_t hs_circ_get_objects_from_ident(
    const hs_ident_circuit_t *ident);

// Launches the rendezvous circuit (18) that answers the accepted INTRODUCE2
// DATA received through IP at NOW; a failure is logged and leaves nothing.
void hs_circ_launch_rendezvous_point(const hs_service_t *service,
                                     const hs_service_intro_point_t *ip,
                                     const hs_cell_introduce2_data_t *data,
                                     time_t now);

// The congestion-control path type of a service circuit: a single onion
// service's, else one through layer-three vanguards when HSLayer3Nodes is
// set, else a plain onion path.
int hs_circ_cc_path_type(bool is_single_onion);

// TEXT as the logs may show it (SafeLogging of the installed options).
inline const char *hs_circ_safe_str(const char *text) {
  return safe_str_client_opts(nullptr, text);
}

// How service circuits are launched: circuit_launch_by_extend_info unless
// a test installs its own (null restores it).
using hs_circ_launcher_fn_t = origin_circuit_t *(*)(uint8_t purpose,
                                                    extend_info_t *ei,
                                                    int flags);
void hs_circ_set_launcher_for_testing(hs_circ_launcher_fn_t fn);

// The body of one onion-service cell, wiped when it goes.
struct hs_circ_cell_buf {
  uint8_t bytes[RELAY_BODY_MAX_LEN] = {};
  ~hs_circ_cell_buf() { memwipe(bytes, 0, sizeof(bytes)); }
};
// Sends relay command COMMAND with LEN bytes of BODY to CIRC's last hop: 0,
// or -1 (the circuit is closing).
int hs_circ_send_on_last_hop(origin_circuit_t *circ, uint8_t command,
                             const uint8_t *body, size_t len);
