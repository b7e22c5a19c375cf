// The client's handling of the cells its circuits receive:
// RENDEZVOUS_ESTABLISHED, INTRODUCE_ACK and RENDEZVOUS2.
#include "feature/hs/hs_client.h"

#include <cstring>

#include "app/config/config.h"
#include "core/crypto/hs_ntor.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/reasons.h"
#include "feature/client/circpathbias.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_ident.h"
#include "feature/nodelist/describe.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Shared failure exit of the handlers below. Marking the circuit and returning -1 stay together,
// so a caller that gets -1 from here has nothing left to close.
int client_reject_cell(origin_circuit_t *circ) {
  circuit_mark_for_close(&circ->base_, END_CIRC_REASON_VEKPROTOCOL);
  return -1;
}

// The service accepted the introduction: the rendezvous circuit waits for
// it, and the intro circuit is done.
void client_intro_acked(origin_circuit_t *circ) {
  log_info(LD_REND, "Received INTRODUCE_ACK ack! Informing rendezvous");
  // The two circuits are tied only by the cookie: the introduction circuit's identifier carries
  // the same rendezvous cookie under which the other circuit is registered.
  origin_circuit_t *rend = hs_circuitmap_get_established_rend_circ_client_side(
      circ->hs_ident->rendezvous_cookie);
  if (rend) {
    assert_circ_anonymity_ok(rend, get_options());
    // INTRODUCE_ACK and RENDEZVOUS2 travel on different circuits, so either may arrive first. A
    // circuit already in REND_ACTIVE keeps that purpose; moving it back to READY_INTRO_ACKED would
    // make hs_client_receive_rendezvous2 accept a further cell on it.
    if (rend->base_.purpose != CIRCUIT_PURPOSE_C_REND_ACTIVE) {
      circuit_change_purpose(&rend->base_,
                             CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED);
      rend->base_.dirty_since = approx_time();
    }
  } else {
    // A vanished rendezvous circuit is no error of this cell: the introduction circuit is closed
    // as usual and the handler still returns 0.
    log_info(LD_REND, "Can't find any rendezvous circuit. Stopping");
  }
  circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_C_INTRODUCE_ACKED);
  circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
}

// The introduction was refused (STATUS, or the cell did not parse): try
// another point on the same circuit, or give up on both circuits.
int client_intro_refused(origin_circuit_t *circ, int status) {
  log_info(LD_REND, "Received INTRODUCE_ACK nack by %s. Reason: %u",
           circ->build_state && circ->build_state->chosen_exit
               ? extend_info_describe(circ->build_state->chosen_exit)
               : "(unknown)",
           unsigned(status));
  // Leaving INTRODUCE_ACK_WAIT means that a second INTRODUCE_ACK on this circuit is rejected until
  // a new introduction has put it back into that state.
  circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_C_INTRODUCING);
  const ed25519_public_key_t *service_pk = &circ->hs_ident->identity_pk;
  // The failure is noted before the descriptor is searched, so that the search for another usable
  // point can take it into account.
  hs_cache_client_intro_state_note(service_pk, &circ->hs_ident->intro_auth_pk,
                                   INTRO_POINT_FAILURE_GENERIC);
  const hs_descriptor_t *desc = hs_cache_lookup_as_client(service_pk);
  // The order matters: the descriptor must exist before its points are examined, and the circuit
  // is extended only when a usable point remains. Success returns 0 although the cell was a
  // refusal, because circ lives on for the next attempt and the rendezvous circuit keeps waiting.
  if (desc && hs_client_any_intro_points_usable(service_pk, desc) &&
      hs_client_reextend_intro_circuit(circ) == 0)
    return 0;
  // A failed re-extension may already have marked circ, and the test keeps it from being marked
  // twice. The code below still reads circ->hs_ident, so it relies on marking not freeing the
  // circuit at once.
  if (!circ->base_.marked_for_close) {
    circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_C_INTRODUCE_ACKED);
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
  }
  // Without an introduction no service will join the rendezvous circuit, so it is closed along
  // with circ, unless none is found under the cookie or it is already closing.
  origin_circuit_t *rend =
      hs_circuitmap_get_rend_circ_client_side(circ->hs_ident->rendezvous_cookie);
  if (rend && !rend->base_.marked_for_close)
    circuit_mark_for_close(&rend->base_, END_CIRC_REASON_FINISHED);
  return -1;
}

}  // namespace

// Accepts the cell only in the one state that waits for it; the body is ignored, so its content
// and length have no effect.
int hs_client_receive_rendezvous_acked(origin_circuit_t *circ,
                                       const uint8_t *, size_t) {
  vek_assert(circ);
  if (circ->base_.purpose != CIRCUIT_PURPOSE_C_ESTABLISH_REND) {
    log_warn(LD_PROTOCOL, "Got a RENDEZVOUS_ESTABLISHED but we were not "
                          "expecting one. Closing circuit.");
    return client_reject_cell(circ);
  }
  // The purpose alone does not show that the request went out, so the identifier's flag is checked
  // too. An answer to a request never sent closes the circuit.
  if (!circ->hs_ident || !circ->hs_ident->establish_rendezvous_sent) {
    log_warn(LD_PROTOCOL, "Got a RENDEZVOUS_ESTABLISHED but we hadn't "
                          "requested one! Closing circuit.");
    return client_reject_cell(circ);
  }
  log_info(LD_REND, "Received an RENDEZVOUS_ESTABLISHED. This circuit is now "
                    "ready for rendezvous.");
  circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_C_REND_READY);
  circ->base_.dirty_since = approx_time();
  pathbias_mark_use_success(circ);
  // Runs after the purpose change, so that waiting streams find the circuit already in REND_READY.
  connection_ap_attach_pending(1);
  return 0;
}

// Returns 0 when the service accepted and also when a refusal led to another try on the same
// circuit; -1 means that circ is closing.
int hs_client_receive_introduce_ack(origin_circuit_t *circ,
                                    const uint8_t *payload,
                                    size_t payload_len) {
  vek_assert(circ);
  if (circ->base_.purpose != CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT ||
      !circ->hs_ident) {
    log_warn(LD_PROTOCOL, "Unexpected INTRODUCE_ACK on circuit %u.",
             unsigned(circ->global_identifier));
    return client_reject_cell(circ);
  }
  // These are fatal because they concern our own state, whereas an unexpected cell from the
  // network merely closes the circuit.
  vek_assert(circ->build_state);
  vek_assert(circ->build_state->chosen_exit);
  assert_circ_anonymity_ok(circ, get_options());
  const int status = hs_cell_parse_introduce_ack(payload, payload_len);
  // Both outcomes show the circuit carried what it was built for.
  pathbias_mark_use_success(circ);
  if (status == HS_CELL_INTRO_ACK_SUCCESS) {
    client_intro_acked(circ);
    return 0;
  }
  return client_intro_refused(circ, status);
}

// Completes the key exchange in a fixed order: parse, derive keys, check the MAC, then add the
// end-to-end layer. Both READY purposes are accepted because the service's answer may overtake the
// INTRODUCE_ACK on the other circuit.
int hs_client_receive_rendezvous2(origin_circuit_t *circ,
                                  const uint8_t *payload, size_t payload_len) {
  vek_assert(circ);
  const uint8_t purpose = circ->base_.purpose;
  if ((purpose != CIRCUIT_PURPOSE_C_REND_READY &&
       purpose != CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED) ||
      !circ->hs_ident) {
    log_warn(LD_PROTOCOL, "Unexpected RENDEZVOUS2 cell on circuit %u. "
                          "Closing circuit.",
             unsigned(circ->global_identifier));
    return client_reject_cell(circ);
  }
  log_info(LD_REND, "Got RENDEZVOUS2 cell from hidden service on circuit %u.",
           unsigned(circ->global_identifier));
  uint8_t handshake_info[HS_CELL_RENDEZVOUS_HANDSHAKE_INFO_LEN];
  if (hs_cell_parse_rendezvous2(payload, payload_len, handshake_info,
                                sizeof(handshake_info)) < 0)
    return client_reject_cell(circ);
  curve25519_public_key_t service_pk;
  // The handshake data holds the service's public key first and the MAC in the rest. The key is
  // copied out, but mac points into handshake_info, which must therefore stay intact until the MAC
  // has been checked.
  memcpy(service_pk.public_key, handshake_info, CURVE25519_PUBKEY_LEN);
  const uint8_t *mac = handshake_info + CURVE25519_PUBKEY_LEN;

  const hs_ident_circuit_t *ident = circ->hs_ident;
  hs_ntor_rend_cell_keys_t keys{};
  int result = 0;
  // Each step runs only if the one before it succeeded, so the circuit gets no keys from a cell
  // whose MAC is wrong. Failures set result instead of returning, so that every path from here on
  // reaches the wipes below.
  if (hs_ntor_client_get_rendezvous1_keys(
          &ident->intro_auth_pk, &ident->rendezvous_client_kp,
          &ident->intro_enc_pk, &service_pk, &keys) < 0) {
    log_info(LD_REND, "Unable to compute the rendezvous keys.");
    result = -1;
  } else if (!hs_ntor_client_rendezvous2_mac_is_good(&keys, mac)) {
    log_info(LD_REND, "Invalid MAC in RENDEZVOUS2. Rejecting cell.");
    result = -1;
  } else if (hs_circuit_setup_e2e_rend_circ(circ, keys.ntor_key_seed,
                                            sizeof(keys.ntor_key_seed),
                                            false) < 0) {
    log_info(LD_REND, "Unable to setup the e2e encryption.");
    result = -1;
  }
  // Wiped on success as well: the circuit setup has had the seed by now, and no key material
  // should linger on the stack.
  memwipe(&keys, 0, sizeof(keys));
  memwipe(handshake_info, 0, sizeof(handshake_info));
  memwipe(&service_pk, 0, sizeof(service_pk));
  if (result < 0)
    return client_reject_cell(circ);
  return 0;
}
