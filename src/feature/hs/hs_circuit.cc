/*
 * Holds what the client and service ends of onion-service circuits share: sending a message to the
 * last hop, finding the service, descriptor and introduction point that an identifier names, and
 * choosing the congestion-control path type. Three clean-up hooks read the circuit's present
 * purpose and identifier to decide whom to notify, so they must run before either changes. Each
 * hook also takes the circuit out of the circuit map.
 */
#include "feature/hs/hs_circuit.h"

#include "app/config/config.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "feature/hs/hs_circuit_internal.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_ident.h"
#include "feature/nodelist/routerset.h"
#include "lib/container/map.h"
#include "lib/err/util_bug.h"

namespace {

// A circuit keeps its token only while it serves that token's purpose:
// once it closes, goes away or changes purpose, lookups must not find it.
void leave_circuitmap(circuit_t *circ) {
  // Closing and freeing both lead here, so a circuit may arrive without a token.
  if (circ->hs_token)
    hs_circuitmap_remove_circuit(circ);
}

hs_service_intro_point_t *intro_point_in(const hs_service_descriptor_t *desc,
                                         const ed25519_public_key_t *key) {
  if (!desc || !desc->intro_points.map)
    return nullptr;
  return static_cast<hs_service_intro_point_t *>(
      digest256map_get(desc->intro_points.map, key->pubkey));
}

// The client side of a client purpose carrying an identifier.
const origin_circuit_t *hs_client_circ(const circuit_t *circ) {
  if (!CIRCUIT_IS_ORIGIN(circ) || !circuit_purpose_is_hs_client(circ->purpose))
    return nullptr;
  const origin_circuit_t *ocirc = CONST_TO_ORIGIN_CIRCUIT(circ);
  return ocirc->hs_ident ? ocirc : nullptr;
}

}  // namespace

// Stream ID 0 addresses the circuit itself and not a stream. The path must not be empty, since its
// ring is followed back from the first hop to the last.
int hs_circ_send_on_last_hop(origin_circuit_t *circ, uint8_t command,
                             const uint8_t *body, size_t len) {
  return relay_send_command_from_edge(0, &circ->base_, command,
                                      reinterpret_cast<const char *>(body),
                                      len, circ->cpath->prev);
}

hs_circ_objects_t hs_circ_get_objects_from_ident(
    const hs_ident_circuit_t *ident) {
  vek_assert(ident);
  hs_circ_objects_t found{};
  found.service = hs_service_find(&ident->identity_pk);
  if (!found.service)
    return found;
  // A key present in both descriptors yields the current one's point. When neither has it, service
  // stays set while ip and desc are null, so callers must check each field.
  for (hs_service_descriptor_t *desc :
       {found.service->desc_current, found.service->desc_next}) {
    if (hs_service_intro_point_t *ip =
            intro_point_in(desc, &ident->intro_auth_pk)) {
      found.ip = ip;
      found.desc = desc;
      break;
    }
  }
  return found;
}

int hs_circ_cc_path_type(bool is_single_onion) {
  // A single onion service takes its own path type before HSLayer3Nodes is looked at.
  if (is_single_onion)
    return CC_PATH_ONION_SOS;
  return routerset_is_empty(get_options()->HSLayer3Nodes) ? CC_PATH_ONION
                                                          : CC_PATH_ONION_VG;
}

void hs_circ_cleanup_on_close(circuit_t *circ) {
  vek_assert(circ);
  if (const origin_circuit_t *client = hs_client_circ(circ))
    hs_client_circuit_cleanup_on_close(client);
  if (CIRCUIT_IS_ORIGIN(circ) &&
      circuit_purpose_is_hs_service(circ->purpose) &&
      CONST_TO_ORIGIN_CIRCUIT(circ)->hs_ident)
    hs_service_circuit_cleanup_on_close(circ);
  leave_circuitmap(circ);
}

void hs_circ_cleanup_on_free(circuit_t *circ) {
  vek_assert(circ);
  if (const origin_circuit_t *client = hs_client_circ(circ))
    hs_client_circuit_cleanup_on_free(client);
  leave_circuitmap(circ);
}

void hs_circ_cleanup_on_repurpose(circuit_t *circ) {
  vek_assert(circ);
  // Leaving the map comes before the retry, so a replacement is launched only once lookups can no
  // longer find the failed circuit.
  leave_circuitmap(circ);
  if (circ->purpose == CIRCUIT_PURPOSE_S_CONNECT_REND_POINT)
    hs_circ_retry_service_rendezvous_point(CONST_TO_ORIGIN_CIRCUIT(circ));
}
