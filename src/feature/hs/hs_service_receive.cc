// The service's handling of its circuits as the circuit code and the cell
// dispatcher report them: opened, INTRO_ESTABLISHED, INTRODUCE2, closed.
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/client/circpathbias.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_circuit_internal.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_metrics.h"
#include "feature/hs/hs_service.h"
#include "lib/container/map.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/time/tvdiff.h"
#include "lib/wallclock/vek_gettimeofday.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Milliseconds since CIRC was created.
int64_t ms_since_created(const origin_circuit_t *circ) {
  // Both ends are wall-clock times, so a clock step in between shifts the result. A circuit
  // created at 10.250 s and measured at 12.000 s gives 1750.
  struct timeval now;
  vek_gettimeofday(&now);
  return tv_mdiff(&circ->base_.created_at, &now);
}

// Only warns; closing the circuit is left to the callers. CIRC must have an hs_ident, since the
// key is read from it unchecked.
void warn_unknown_intro_service(const origin_circuit_t *circ) {
  char id[ED25519_BASE64_LEN + 1];
  ed25519_public_to_base64(id, &circ->hs_ident->identity_pk);
  log_warn(LD_REND, "Unknown service identity key %s on the introduction "
           "circuit %u. Can't find onion service.",
           hs_circ_safe_str(id), unsigned(circ->base_.n_circ_id));
}

// Matches an opened introduction circuit to its service and point through hs_ident, then hands it
// on. If either is missing, the circuit is marked for close, as nothing here could use it.
void intro_circ_has_opened(origin_circuit_t *circ) {
  if (BUG(!circ->cpath))
    return;
  const unsigned circ_id = circ->base_.n_circ_id;
  const hs_circ_objects_t found =
      hs_circ_get_objects_from_ident(circ->hs_ident);
  if (!found.service) {
    warn_unknown_intro_service(circ);
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_NOSUCHSERVICE);
    return;
  }
  if (!found.ip) {
    log_warn(LD_REND, "Unknown introduction point auth key on circuit %u "
             "for service %s",
             circ_id, hs_circ_safe_str(found.service->onion_address));
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_NOSUCHSERVICE);
    return;
  }
  vek_assert(found.desc);
  // A result of 1 means the circuit won't serve this point, so the point has to be dropped too;
  // for other results it stays in its descriptor.
  if (hs_circ_service_intro_has_opened(found.service, found.ip, found.desc,
                                       circ) == 1) {
    // The point went with its circuit: neither descriptor keeps it.
    hs_service_intro_point_t *ip = found.ip;
    for (hs_service_descriptor_t *desc :
         {found.service->desc_current, found.service->desc_next}) {
      // Either descriptor may be absent. The point is removed from both because the lookup doesn't
      // say here which one holds it; removing a key that a map lacks does nothing.
      if (desc && desc->intro_points.map)
        digest256map_remove(desc->intro_points.map,
                            ip->auth_key_kp.pubkey.pubkey);
    }
    // Freed only after the loop, since the removal reads the key out of the point itself and the
    // maps must not be left pointing at freed memory.
    service_intro_point_free(ip);
  }
}

// Marks the circuit as used and counts the use attempt before looking up the service, so a circuit
// whose service has gone is still counted, then closed.
void rend_circ_has_opened(origin_circuit_t *circ) {
  vek_assert(circ->cpath);
  circ->base_.dirty_since = approx_time();
  pathbias_count_use_attempt(circ);
  const hs_service_t *service = hs_service_find(&circ->hs_ident->identity_pk);
  if (!service) {
    char id[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(id, &circ->hs_ident->identity_pk);
    // Hex takes two characters a byte, plus one for the terminating NUL.
    char cookie_hex[2 * HS_REND_COOKIE_LEN + 1];
    base16_encode(cookie_hex, sizeof(cookie_hex),
                  circ->hs_ident->rendezvous_cookie, HS_REND_COOKIE_LEN);
    log_warn(LD_REND, "Unknown service identity key %s on the rendezvous "
             "circuit %u with cookie %s. Can't find onion service.",
             hs_circ_safe_str(id), unsigned(circ->base_.n_circ_id),
             cookie_hex);
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_NOSUCHSERVICE);
    return;
  }
  hs_circ_service_rp_has_opened(service, circ);
  // The purpose is read again because the call above may have left the circuit unjoined. Only an
  // active one is counted, which matches the close handler: it takes one off for circuits closing
  // with this same purpose.
  if (circ->base_.purpose == CIRCUIT_PURPOSE_S_REND_ACTIVE) {
    hs_metrics_update_by_service(HS_METRICS_NUM_ESTABLISHED_RDV, service, 0,
                                 nullptr, 1, 0, false);
    hs_metrics_update_by_service(HS_METRICS_REND_CIRC_BUILD_TIME, service, 0,
                                 nullptr, 1, ms_since_created(circ), false);
  }
}

// The objects of an INTRO_ESTABLISHED's circuit, or a warning and a null
// service or point.
hs_circ_objects_t intro_established_objects(const origin_circuit_t *circ) {
  const unsigned circ_id = circ->base_.n_circ_id;
  const hs_circ_objects_t found =
      hs_circ_get_objects_from_ident(circ->hs_ident);
  if (!found.service) {
    warn_unknown_intro_service(circ);
  } else if (!found.ip) {
    log_warn(LD_REND, "Introduction circuit established without an intro "
             "point object on circuit %u for service %s",
             circ_id, hs_circ_safe_str(found.service->onion_address));
  }
  return found;
}

}  // namespace

// Routes a newly opened service circuit by its purpose. One without an hs_ident can't be tied to a
// service and is left alone; a purpose other than these two is a caller's error and asserts.
void hs_service_circuit_has_opened(origin_circuit_t *circ) {
  vek_assert(circ);
  switch (circ->base_.purpose) {
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
      if (circ->hs_ident)
        intro_circ_has_opened(circ);
      break;
    case CIRCUIT_PURPOSE_S_CONNECT_REND_POINT:
      if (circ->hs_ident)
        rend_circ_has_opened(circ);
      break;
    default:
      vek_assert_unreached();
  }
}

// Returns 0 when the cell is accepted. A wrong purpose, a missing hs_ident, an unknown service or
// point and a rejected payload all fall through to the end, where the circuit is marked for close
// and -1 returned.
int hs_service_receive_intro_established(origin_circuit_t *circ,
                                         const uint8_t *payload,
                                         size_t payload_len) {
  vek_assert(circ);
  vek_assert(payload);
  if (circ->base_.purpose != CIRCUIT_PURPOSE_S_ESTABLISH_INTRO) {
    log_warn(LD_PROTOCOL, "Received an INTRO_ESTABLISHED cell on a non "
             "introduction circuit of purpose %d",
             int(circ->base_.purpose));
  } else if (circ->hs_ident) {
    const hs_circ_objects_t found = intro_established_objects(circ);
    if (found.service && found.ip &&
        hs_circ_handle_intro_established(found.service, found.ip, circ,
                                         payload, payload_len) == 0) {
      // Counted only after the payload is accepted; hs_service_circuit_cleanup_on_close takes the
      // one off again when an open introduction circuit closes.
      hs_metrics_update_by_service(HS_METRICS_NUM_ESTABLISHED_INTRO,
                                   found.service, 0, nullptr, 1, 0, false);
      hs_metrics_update_by_service(HS_METRICS_INTRO_CIRC_BUILD_TIME,
                                   found.service, 0, nullptr, 1,
                                   ms_since_created(circ), false);
      log_info(LD_REND, "Successfully received an INTRO_ESTABLISHED cell "
               "on circuit %u for service %s",
               unsigned(circ->base_.n_circ_id),
               hs_circ_safe_str(found.service->onion_address));
      return 0;
    }
  }
  circuit_mark_for_close(&circ->base_, END_CIRC_REASON_VEKPROTOCOL);
  return -1;
}

// Passes an introduction request to the circuit code with the subcredential of the descriptor that
// holds the point. Unlike the INTRO_ESTABLISHED handler, it returns -1 on failure without marking
// the circuit for close itself.
int hs_service_receive_introduce2(origin_circuit_t *circ,
                                  const uint8_t *payload, size_t payload_len) {
  vek_assert(circ);
  vek_assert(payload);
  // The circuit must be past the establishing stage: S_ESTABLISH_INTRO, which the
  // INTRO_ESTABLISHED handler requires, is refused here.
  if (circ->base_.purpose != CIRCUIT_PURPOSE_S_INTRO_OPEN) {
    log_warn(LD_PROTOCOL, "Received an INTRODUCE2 cell on a non introduction "
             "circuit of purpose %d",
             int(circ->base_.purpose));
    return -1;
  }
  if (!circ->hs_ident)
    return -1;
  // Every INTRODUCE2 reaching a service counts, whatever becomes of it.
  hs_stats_note_introduce2_cell();
  const unsigned circ_id = circ->base_.n_circ_id;
  const hs_circ_objects_t found =
      hs_circ_get_objects_from_ident(circ->hs_ident);
  if (!found.service) {
    char id[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(id, &circ->hs_ident->identity_pk);
    log_warn(LD_BUG, "Unknown service identity key %s when handling an "
             "INTRODUCE2 cell on circuit %u",
             hs_circ_safe_str(id), circ_id);
    return -1;
  }
  if (!found.ip) {
    log_warn(LD_BUG, "Unknown introduction auth key when handling an "
             "INTRODUCE2 cell on circuit %u for service %s",
             circ_id, hs_circ_safe_str(found.service->onion_address));
    // The service is known at this point, so the rejection can be charged to it, with
    // "bad_auth_key" as the reason. For an unknown service above there is none to charge.
    hs_metrics_update_by_service(HS_METRICS_NUM_REJECTED_INTRO_REQ,
                                 found.service, 0, "bad_auth_key", 1, 0,
                                 false);
    return -1;
  }
  vek_assert(found.desc);
  if (BUG(!found.desc->desc))
    return -1;
  if (hs_circ_handle_introduce2(found.service, circ, found.ip,
                                &found.desc->desc->subcredential, payload,
                                payload_len) < 0)
    return -1;
  // Reached only by requests that were handled, so this can stay below the count noted by
  // hs_stats_note_introduce2_cell, which also takes in the failures.
  hs_metrics_update_by_service(HS_METRICS_NUM_INTRODUCTIONS, found.service, 0,
                               nullptr, 1, 0, false);
  return 0;
}

// Settles what a closing circuit leaves behind, going by its purpose at that moment. CIRC must be
// an origin circuit, which the cast below relies on.
void hs_service_circuit_cleanup_on_close(const circuit_t *circ) {
  vek_assert(circ);
  vek_assert(CIRCUIT_IS_ORIGIN(circ));
  const origin_circuit_t *ocirc = CONST_TO_ORIGIN_CIRCUIT(circ);
  // A circuit can close without an hs_ident, so the metrics calls may get a null identity.
  const ed25519_public_key_t *identity =
      ocirc->hs_ident ? &ocirc->hs_ident->identity_pk : nullptr;
  switch (circ->purpose) {
    case CIRCUIT_PURPOSE_S_INTRO_OPEN:
      // The -1 lowers the number of established circuits raised by the +1 at establishment. A
      // circuit that closes before reaching this purpose is not subtracted.
      hs_metrics_update_by_ident(HS_METRICS_NUM_ESTABLISHED_INTRO, identity, 0,
                                 nullptr, -1, 0, false);
      break;
    case CIRCUIT_PURPOSE_S_REND_ACTIVE:
      hs_metrics_update_by_ident(HS_METRICS_NUM_ESTABLISHED_RDV, identity, 0,
                                 nullptr, -1, 0, false);
      break;
    case CIRCUIT_PURPOSE_S_CONNECT_REND_POINT:
      // Closing with this purpose means the rendezvous was never joined, so the circuit is handed
      // over for another attempt; there is no count to lower, as only active circuits were added.
      hs_circ_retry_service_rendezvous_point(ocirc);
      break;
    default:
      break;
  }
}
