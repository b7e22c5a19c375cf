// The client's introduction and rendezvous circuits: what happens when
// they open, the INTRODUCE1 sent when both are ready, and what their
// closing teaches the client about the introduction points.
#include "app/config/config.h"
#include "app/config/safelogging.h"
#include "core/mainloop/connection_query.h"
#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/reasons.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/client/circpathbias.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_client_internal.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_ident.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/vekcert.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Congestion control is on and DESC asks for it.
bool client_wants_congestion_control(const hs_descriptor_t *desc) {
  // The null test comes first, so callers may pass the result of a cache lookup unchecked.
  return desc && congestion_control_enabled() &&
         hs_desc_supports_congestion_control(desc);
}

// Prepares a freshly opened rendezvous circuit in a fixed order: congestion control from the
// descriptor, the ESTABLISH_RENDEZVOUS cell, then registration under the cookie.
void client_rend_circ_has_opened(origin_circuit_t *circ) {
  const extend_info_t *rp = circ->build_state->chosen_exit;
  const node_t *rp_node = rp ? node_get_by_id(rp->identity_digest) : nullptr;
  // Only a known relay that lacks v3 support stops here. A rendezvous point missing from the node
  // list gives a null rp_node and goes on.
  if (rp_node && !node_supports_v3_rendezvous_point(rp_node)) {
    log_info(LD_REND, "Rendezvous node %s did not support v3 after circuit "
                      "has opened.",
             safe_str_client_opts(nullptr, extend_info_describe(rp)));
    return;
  }
  // One ESTABLISH_RENDEZVOUS per circuit: a second opening event must not send the cell again.
  if (circ->hs_ident->establish_rendezvous_sent) {
    log_fn(get_protocol_warning_severity_level(), LD_REND,
           "We tried to send an ESTABLISH_RENDEZVOUS cell but we had already "
           "sent one! Not doing it.");
    return;
  }
  log_info(LD_REND, "Rendezvous circuit has opened to %s.",
           rp ? safe_str_client_opts(nullptr, extend_info_describe(rp))
              : "(unknown)");
  // May be null if the descriptor has left the cache meanwhile. The circuit then goes on without
  // congestion control, and hs_client_send_introduce1 closes it if a later descriptor asks for it.
  const hs_descriptor_t *desc =
      hs_cache_lookup_as_client(&circ->hs_ident->identity_pk);
  if (client_wants_congestion_control(desc))
    hs_circ_setup_congestion_control(
        circ, desc->encrypted_data.sendme_inc,
        desc->encrypted_data.single_onion_service);
  hs_circ_send_establish_rendezvous(circ);
  // Sending can fail and mark the circuit for close; such a circuit is kept out of the map.
  if (!circ->base_.marked_for_close)
    hs_circuitmap_register_rend_circ_client_side(
        circ, circ->hs_ident->rendezvous_cookie);
}

// The intro point of DESC whose authentication key is AUTH_PK, or null.
const hs_desc_intro_point_t *client_find_desc_intro_point(
    const hs_descriptor_t *desc, const ed25519_public_key_t *auth_pk) {
  for (const hs_desc_intro_point_t *ip :
       smartlist_items<const hs_desc_intro_point_t>(
           desc->encrypted_data.intro_points)) {
    // The key certified in the descriptor is what identifies an introduction point here; the
    // circuit's identifier holds the same key as intro_auth_pk.
    if (ed25519_pubkey_eq(&ip->auth_key_cert->signed_key, auth_pk))
      return ip;
  }
  return nullptr;
}

// The descriptor is gone or unusable: fetch it again, and the streams
// waiting for a circuit to SERVICE_PK wait for the descriptor instead.
void client_streams_back_to_renddesc(const ed25519_public_key_t *service_pk) {
  // The status is not looked at: the streams below are moved to waiting for the descriptor
  // whatever the fetch decided.
  hs_client_refetch_hsdesc(service_pk);
  smartlist_t *conns =
      connection_list_by_type_state(CONN_TYPE_AP, AP_CONN_STATE_CIRCUIT_WAIT);
  for (connection_t *c : smartlist_items<connection_t>(conns)) {
    // Checks that the connection really is an entry connection before the cast that relies on it.
    if (BUG(c->magic != ENTRY_CONNECTION_MAGIC))
      continue;
    entry_connection_t *conn = TO_ENTRY_CONN(c);
    const hs_ident_edge_conn_t *ident = conn->edge_.hs_ident;
    // A stream without an identifier has no onion service to compare, and streams to other
    // services keep waiting for their circuits.
    if (!c->marked_for_close && ident &&
        ed25519_pubkey_eq(&ident->identity_pk, service_pk))
      connection_ap_mark_as_waiting_for_renddesc(conn);
  }
  smartlist_free(conns);
}

void client_close_both(origin_circuit_t *intro_circ,
                       origin_circuit_t *rend_circ) {
  // Either circuit may already be marked for close, so each is tested before it is marked.
  if (!intro_circ->base_.marked_for_close)
    circuit_mark_for_close(&intro_circ->base_, END_CIRC_REASON_INTERNAL);
  if (!rend_circ->base_.marked_for_close)
    circuit_mark_for_close(&rend_circ->base_, END_CIRC_REASON_INTERNAL);
}

bool client_closed_for_timeout(const circuit_t *circ) {
  // The remote flag is masked out, so a timeout counts the same whether this side or a relay
  // reported it.
  return (circ->mark_orig_reason & ~END_CIRC_REASON_FLAG_REMOTE) ==
         END_CIRC_REASON_TIMEOUT;
}

}  // namespace

void hs_client_circuit_has_opened(origin_circuit_t *circ) {
  vek_assert(circ);
  // An introduction circuit sends nothing here: opening it only has the pending streams looked at
  // again. A rendezvous circuit must first send its own cell. Circuits without an onion-service
  // identifier are ignored.
  switch (circ->base_.purpose) {
    case CIRCUIT_PURPOSE_C_INTRODUCING:
      if (circ->hs_ident) {
        log_info(LD_REND, "Introduction circuit %u has opened. Attaching "
                          "streams.",
                 unsigned(circ->global_identifier));
        connection_ap_attach_pending(1);
      }
      break;
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
      if (circ->hs_ident)
        client_rend_circ_has_opened(circ);
      break;
    default:
      vek_assert_nonfatal_unreached();
  }
}

int hs_client_send_introduce1(origin_circuit_t *intro_circ,
                              origin_circuit_t *rend_circ) {
  vek_assert(intro_circ);
  vek_assert(rend_circ);
  const uint8_t purpose = intro_circ->base_.purpose;
  // A broken pairing of circuits cannot be repaired by trying again, so both are closed and -2
  // gives up the stream. The checks come before the first use of either identifier.
  if (BUG(purpose != CIRCUIT_PURPOSE_C_INTRODUCING &&
          purpose != CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT &&
          purpose != CIRCUIT_PURPOSE_C_INTRODUCE_ACKED) ||
      BUG(!hs_ident_intro_circ_is_valid(intro_circ->hs_ident)) ||
      BUG(!rend_circ->hs_ident)) {
    client_close_both(intro_circ, rend_circ);
    return -2;
  }
  assert_circ_anonymity_ok(intro_circ, get_options());
  const ed25519_public_key_t *service_pk = &intro_circ->hs_ident->identity_pk;
  const hs_address_text address(service_pk);
  log_info(LD_REND, "Considering sending INTRODUCE1 cell to service %s on "
                    "circuit %u",
           safe_str_client_opts(nullptr, address.c_str()),
           unsigned(intro_circ->global_identifier));

  // Looked up anew because the cached descriptor may have expired or been replaced since the
  // introduction circuit was launched.
  const hs_descriptor_t *desc = hs_cache_lookup_as_client(service_pk);
  if (!desc || !hs_client_any_intro_points_usable(service_pk, desc)) {
    log_info(LD_REND, "Request to %s %s. Trying to fetch a new descriptor.",
             safe_str_client_opts(nullptr, address.c_str()),
             desc ? "didn't have usable intro points"
                  : "didn't have a descriptor");
    // Both circuits are left open. The streams return to waiting for a descriptor, and -1 tells
    // the caller to try later.
    client_streams_back_to_renddesc(service_pk);
    return -1;
  }
  // Happens when the rendezvous circuit opened while no descriptor was cached, or with one that
  // did not ask for congestion control. The introduction circuit is kept for the next attempt.
  if (!rend_circ->base_.ccontrol && client_wants_congestion_control(desc)) {
    // A new rendezvous circuit is built, with congestion control.
    circuit_mark_for_close(&rend_circ->base_, END_CIRC_REASON_INTERNAL);
    return -1;
  }
  const hs_desc_intro_point_t *ip =
      client_find_desc_intro_point(desc, &intro_circ->hs_ident->intro_auth_pk);
  // A newer descriptor may no longer list the point this circuit goes to. Without its entry there
  // are no keys to build the cell with, so both circuits are given up.
  if (!ip) {
    log_info(LD_REND, "Unable to find introduction point for service %s "
                      "while trying to send an INTRODUCE1 cell.",
             safe_str_client_opts(nullptr, address.c_str()));
    client_close_both(intro_circ, rend_circ);
    return -2;
  }
  // Kept with the rendezvous circuit because the handshake that RENDEZVOUS2 completes depends on
  // the introduction point's encryption key as well.
  rend_circ->hs_ident->intro_enc_pk = ip->enc_key;
  if (hs_circ_send_introduce1(intro_circ, rend_circ, ip, &desc->subcredential,
                              nullptr) < 0) {
    // The failure is noted against the introduction point only if its circuit was closed by it.
    // With the circuit still open, the point stays eligible and the result is just "try later".
    if (intro_circ->base_.marked_for_close)
      hs_cache_client_intro_state_note(service_pk,
                                       &intro_circ->hs_ident->intro_auth_pk,
                                       INTRO_POINT_FAILURE_GENERIC);
    return -1;
  }
  // Changed only after the cell went out. From now on, losing the circuit counts as a failure
  // while awaiting the ACK, in hs_client_circuit_cleanup_on_free.
  circuit_change_purpose(&intro_circ->base_,
                         CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT);
  intro_circ->base_.dirty_since = approx_time();
  pathbias_count_use_attempt(intro_circ);
  return 0;
}

// Runs at marking time, while the streams are still linked to the circuit, and records the reason
// on them without closing them.
void hs_client_circuit_cleanup_on_close(const origin_circuit_t *circ) {
  vek_assert(circ);
  const uint8_t purpose = circ->base_.purpose;
  // Depends on the numeric order of the purposes. Introduction circuits (6 and 7) lie below
  // CIRCUIT_PURPOSE_C_ESTABLISH_REND (9), so only rendezvous circuits pass, and of those only the
  // ones closed by a timeout.
  if (purpose < CIRCUIT_PURPOSE_C_ESTABLISH_REND ||
      purpose > CIRCUIT_PURPOSE_C_REND_ACTIVE ||
      !client_closed_for_timeout(&circ->base_))
    return;
  for (edge_connection_t *edge = circ->p_streams; edge;
       edge = edge->next_stream) {
    // The list links edge connections in general; only entry connections carry a SOCKS request.
    if (edge->base_.magic != ENTRY_CONNECTION_MAGIC)
      continue;
    entry_connection_t *conn = TO_ENTRY_CONN(&edge->base_);
    if (conn->socks_request)
      conn->socks_request->extended_error_code = SOCKS5_HS_REND_FAILED;
  }
}

// Turns the way an introduction circuit ended into a failure record for its introduction point.
// Purpose and close reason decide; circuits of other purposes leave no record.
void hs_client_circuit_cleanup_on_free(const origin_circuit_t *circ) {
  vek_assert(circ);
  const hs_ident_circuit_t *ident = circ->hs_ident;
  if (BUG(!ident))
    return;
  const uint8_t purpose = circ->base_.purpose;
  const bool timed_out = client_closed_for_timeout(&circ->base_);
  rend_intro_point_failure_t failure;
  const char *when;
  // A timeout while still building is not held against the introduction point, so it falls through
  // to the return below. Any other close reason at this stage counts as unreachable.
  if (purpose == CIRCUIT_PURPOSE_C_INTRODUCING && !timed_out &&
      circ->build_state) {
    failure = INTRO_POINT_FAILURE_UNREACHABLE;
    // Example: a circuit at this purpose destroyed by a relay is noted as unreachable, while one
    // closed by a timeout is not noted at all.
    when = "while building circuit";
  } else if (purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT) {
    // Once INTRODUCE1 has been sent a timeout does count, but under its own code, apart from a
    // circuit that was lost.
    failure = timed_out ? INTRO_POINT_FAILURE_TIMEOUT
                        : INTRO_POINT_FAILURE_UNREACHABLE;
    when = "awaiting ACK";
  } else {
    // Includes introduction circuits that already got their ACK: their later closing says nothing
    // against the point.
    return;
  }
  // The record is filed under the authentication key, so without one there is no introduction
  // point to note it against.
  if (BUG(ed25519_public_key_is_zero(&ident->intro_auth_pk)))
    return;
  char auth_b64[ED25519_BASE64_LEN + 1];
  ed25519_public_to_base64(auth_b64, &ident->intro_auth_pk);
  const hs_address_text address(&ident->identity_pk);
  // The purpose is tested too, because a circuit lost while awaiting its ACK also has the
  // unreachable code but should log its close reason.
  if (failure == INTRO_POINT_FAILURE_UNREACHABLE &&
      purpose == CIRCUIT_PURPOSE_C_INTRODUCING) {
    log_info(LD_REND, "Failed v3 intro circ for service %s to intro point %s "
                      "(%s). Marking as unreachable.",
             safe_str_client_opts(nullptr, address.c_str()),
             safe_str_client_opts(nullptr, auth_b64), when);
  } else {
    log_info(LD_REND, "Failed v3 intro circ for service %s to intro point %s "
                      "(%s). Failure code: %d",
             safe_str_client_opts(nullptr, address.c_str()),
             safe_str_client_opts(nullptr, auth_b64), when,
             circ->base_.mark_orig_reason);
  }
  // Later choices see this record: hs_client_any_intro_points_usable passes over points that a
  // failure record rules out.
  hs_cache_client_intro_state_note(&ident->identity_pk, &ident->intro_auth_pk,
                                   failure);
}

void hs_client_note_connection_attempt_succeeded(
    const edge_connection_t *conn) {
  vek_assert(conn);
  vek_assert(connection_edge_is_rendezvous_stream(conn));
  // Without an identifier there is no service whose directory requests could be forgotten.
  if (!conn->hs_ident)
    return;
  // Only the request records of this service are dropped, unlike in hs_client_purge_state, which
  // clears those of every service.
  const hs_client_request_key_t key =
      hs_client_current_request_key(&conn->hs_ident->identity_pk);
  hs_purge_hid_serv_from_last_hid_serv_requests(key.b64);
}
