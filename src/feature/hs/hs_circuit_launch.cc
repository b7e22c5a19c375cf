// Service circuits launched: to introduction points, to the rendezvous
// point an INTRODUCE2 names, and again to that point after a failure.
#include <cstring>

#include "app/config/config.h"
#include "app/config/safelogging.h"
#include "core/crypto/hs_ntor.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/flow/congestion_control_st.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_circuit_internal.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_metrics.h"
#include "feature/nodelist/describe.h"
#include "lib/malloc/malloc.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Shared by the three launches in this file. The value stays in force until
// hs_circ_set_launcher_for_testing is called again, so a test that installs its own launcher has
// to pass null when it is done.
hs_circ_launcher_fn_t hs_circ_launcher = nullptr;

origin_circuit_t *launch(uint8_t purpose, extend_info_t *ei, int flags) {
  return hs_circ_launcher ? hs_circ_launcher(purpose, ei, flags)
                          : circuit_launch_by_extend_info(purpose, ei, flags);
}

// Wording for log lines; no decision rests on it.
const char *service_kind(const hs_service_t *service) {
  return service->config.is_single_onion ? "single onion" : "hidden";
}

// The identifier of a new rendezvous circuit: what RENDEZVOUS1 will carry
// and the seed of the end-to-end keys. 0, or -1 when the keys could not be
// made.
int fill_rend_ident(const hs_service_t *service,
                    const hs_service_intro_point_t *ip,
                    const hs_cell_introduce2_data_t *data,
                    origin_circuit_t *circ) {
  // The key pair is made afresh for this one rendezvous. Its public half travels to the client in
  // RENDEZVOUS1, and the secret half is needed just for the derivation below.
  curve25519_keypair_t ephemeral;
  curve25519_keypair_generate(&ephemeral, 0);
  hs_ntor_rend_cell_keys_t keys;
  // Mixes the introduction point's two keys, the ephemeral pair and the client's public key. The
  // result is the MAC the client will check and the seed from which both ends expand the keys of
  // the end-to-end hop.
  const int r = hs_ntor_service_get_rendezvous1_keys(
      &ip->auth_key_kp.pubkey, &ip->enc_key_kp, &ephemeral, &data->client_pk,
      &keys);
  // The identifier is created on success alone, so after a failure CIRC has been given none and
  // the caller closes it.
  if (r == 0) {
    hs_ident_circuit_t *ident = hs_ident_circuit_new(&service->keys.identity_pk);
    memcpy(ident->rendezvous_cookie, data->rendezvous_cookie,
           sizeof(ident->rendezvous_cookie));
    // Public key first, then MAC. A curve25519 public key is 32 bytes, so it fills bytes 0 to 31
    // and the MAC starts at byte 32. hs_circ_service_rp_has_opened sends this block as it stands.
    memcpy(ident->rendezvous_handshake_info, ephemeral.pubkey.public_key,
           CURVE25519_PUBKEY_LEN);
    memcpy(ident->rendezvous_handshake_info + CURVE25519_PUBKEY_LEN,
           keys.rend_cell_auth_mac, sizeof(keys.rend_cell_auth_mac));
    // The seed waits here until the circuit opens, when hs_circ_service_rp_has_opened hands it to
    // hs_circuit_setup_e2e_rend_circ.
    memcpy(ident->rendezvous_ntor_key_seed, keys.ntor_key_seed,
           sizeof(ident->rendezvous_ntor_key_seed));
    circ->hs_ident = ident;
  }
  // Both hold secrets and are wiped on success and failure alike. What must outlive this function
  // has been copied into the identifier.
  memwipe(&ephemeral, 0, sizeof(ephemeral));
  memwipe(&keys, 0, sizeof(keys));
  return r;
}

}  // namespace

void hs_circ_set_launcher_for_testing(hs_circ_launcher_fn_t fn) {
  hs_circ_launcher = fn;
}

// Returns 0 with the new circuit identified and registered in the circuit map, or -1. EI is not
// freed here, so it stays with the caller, unlike in hs_circ_launch_rendezvous_point, which makes
// its own.
int hs_circ_launch_intro_point(hs_service_t *service,
                               const hs_service_intro_point_t *ip,
                               extend_info_t *ei, bool direct) {
  vek_assert(service);
  vek_assert(ip);
  vek_assert(ei);
  // The caller counts the attempt before launching it.
  vek_assert_nonfatal(ip->circuit_retries > 0);
  if (BUG(direct && !service->config.is_single_onion))
    return -1;
  int flags = LAUNCH_NEED_UPTIME | LAUNCH_IS_INTERNAL;
  // Only the first attempt of a single onion service goes straight to the
  // point: retries take full paths in case the direct way is what fails.
  if (direct && ip->circuit_retries == 1)
    flags |= LAUNCH_ONEHOP_TUNNEL;
  log_info(LD_REND, "Launching a circuit to intro point %s for service %s.",
           hs_circ_safe_str(extend_info_describe(ei)),
           hs_circ_safe_str(service->onion_address));
  // Counted before the outcome is known, so a launch that fails at once still adds to the window's
  // total.
  ++service->state.launches_in_window;
  origin_circuit_t *circ =
      launch(CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, ei, flags);
  if (!circ)
    return -1;
  // The identity key and the introduction point's auth key together let
  // hs_circ_get_objects_from_ident find the service and the point again from the circuit.
  circ->hs_ident = hs_ident_circuit_new(&service->keys.identity_pk);
  circ->hs_ident->intro_auth_pk = ip->auth_key_kp.pubkey;
  vek_assert_nonfatal(!ed25519_public_key_is_zero(&ip->auth_key_kp.pubkey));
  // Registered while the circuit is still being built, so hs_circ_service_get_intro_circ can
  // already find it. If another circuit holds the same auth key, registration takes it out of the
  // map and closes it.
  hs_circuitmap_register_intro_circ_v3_service_side(circ,
                                                    &ip->auth_key_kp.pubkey);
  return 0;
}

void hs_circ_launch_rendezvous_point(const hs_service_t *service,
                                     const hs_service_intro_point_t *ip,
                                     const hs_cell_introduce2_data_t *data,
                                     time_t now) {
  const bool single = service->config.is_single_onion;
  const bool need_uptime =
      hs_service_requires_uptime_circ(service->config.ports) != 0;
  // The address comes from what the client put in its INTRODUCE2 cell, so it may be unusable; null
  // then ends the attempt before anything is launched. From here on EI belongs to this function
  // and has to be freed on each way out.
  extend_info_t *ei = hs_get_extend_info_from_lspecs(
      data->link_specifiers, &data->onion_pk, single);
  if (!ei) {
    // The fault lies in what a remote client sent, so the severity is the one configured for
    // protocol violations rather than a fixed warning.
    log_fn(get_protocol_warning_severity_level(), LD_REND,
           "Not enough info to open a circuit to a rendezvous point for "
           "%s service %s.",
           service_kind(service), hs_circ_safe_str(service->onion_address));
    return;
  }
  int flags = LAUNCH_NEED_CAPACITY | LAUNCH_IS_INTERNAL;
  if (need_uptime)
    flags |= LAUNCH_NEED_UPTIME;
  if (single)
    flags |= LAUNCH_ONEHOP_TUNNEL;
  origin_circuit_t *circ =
      launch(CIRCUIT_PURPOSE_S_CONNECT_REND_POINT, ei, flags);
  if (!circ) {
    log_warn(LD_REND, "Giving up on launching a rendezvous circuit to %s "
             "for %s service %s",
             hs_circ_safe_str(extend_info_describe(ei)), service_kind(service),
             hs_circ_safe_str(service->onion_address));
    extend_info_free(ei);
    return;
  }
  // Counted once the launch has worked, before the key material is made, so a circuit closed below
  // for lack of keys is still in this total.
  hs_metrics_update_by_service(HS_METRICS_NUM_RDV, service, 0, nullptr, 1, 0,
                               false);
  char cookie_hex[2 * HS_REND_COOKIE_LEN + 1];
  base16_encode(cookie_hex, sizeof(cookie_hex),
                reinterpret_cast<const char *>(data->rendezvous_cookie),
                HS_REND_COOKIE_LEN);
  log_info(LD_REND, "Rendezvous circuit launched to %s with cookie %s for %s "
           "service %s",
           hs_circ_safe_str(extend_info_describe(ei)), cookie_hex,
           service_kind(service), hs_circ_safe_str(service->onion_address));
  vek_assert(circ->build_state);
  // An absolute deadline, counted from when the INTRODUCE2 was handled. Retries copy it unchanged,
  // so they share this one time span instead of starting a new one.
  circ->build_state->expiry_time = now + HS_REND_CIRC_EXPIRY_SECONDS;
  // The keys are stored on the circuit, so it has to exist first. If they cannot be made it could
  // never send RENDEZVOUS1, and it is closed.
  if (fill_rend_ident(service, ip, data, circ) < 0) {
    log_info(LD_REND, "Unable to get RENDEZVOUS1 key material for service %s",
             hs_circ_safe_str(service->onion_address));
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_INTERNAL);
  } else {
    circ->hs_pow_effort = data->pow_effort;
    // Set up when the client's cell asked for it. hs_circuit_setup_e2e_rend_circ later moves this
    // state from the circuit to the end-to-end hop.
    if (data->cc_enabled)
      hs_circ_setup_congestion_control(circ, cc_sendme_inc, single);
  }
  extend_info_free(ei);
}

// Launches a replacement for the failed CIRC to the same rendezvous point. CIRC itself is left
// unchanged; the new circuit takes over its deadline and identifier.
void hs_circ_retry_service_rendezvous_point(const origin_circuit_t *circ) {
  vek_assert(circ);
  vek_assert(circ->base_.purpose == CIRCUIT_PURPOSE_S_CONNECT_REND_POINT);
  const cpath_build_state_t *bstate = circ->build_state;
  vek_assert(bstate);
  const char *point = hs_circ_safe_str(extend_info_describe(bstate->chosen_exit));
  // Either limit ends the retries. With a maximum of 2, a circuit with failure_count 1 is retried
  // and its successor carries 2; if that one fails too, the test stops here. A deadline equal to
  // the current time counts as passed.
  if (bstate->failure_count >= hs_get_service_max_rend_failures() ||
      bstate->expiry_time <= approx_time()) {
    log_info(LD_REND, "Attempt to build a rendezvous circuit to %s has "
             "failed with %d attempts and expiry time %ld. Giving up "
             "building.",
             point, bstate->failure_count, long(bstate->expiry_time));
    return;
  }
  // Without the identifier there is no cookie, handshake or seed to answer the client with, so a
  // new circuit would be of no use.
  if (!circ->hs_ident)
    return;
  log_info(LD_REND, "Retrying rendezvous point circuit to %s", point);
  // The flags are rebuilt from the failed circuit's build state. LAUNCH_ONEHOP_TUNNEL is not among
  // them, so a retry takes a full path even for a single onion service.
  int flags = 0;
  if (bstate->need_uptime)
    flags |= LAUNCH_NEED_UPTIME;
  if (bstate->need_capacity)
    flags |= LAUNCH_NEED_CAPACITY;
  if (bstate->is_internal)
    flags |= LAUNCH_IS_INTERNAL;
  origin_circuit_t *again =
      launch(CIRCUIT_PURPOSE_S_CONNECT_REND_POINT, bstate->chosen_exit, flags);
  if (!again) {
    log_warn(LD_REND, "Failed to launch rendezvous circuit to %s", point);
    // No service object is at hand here, so the metric is found through the identity key in the
    // identifier.
    hs_metrics_update_by_ident(HS_METRICS_NUM_FAILED_RDV,
                               &circ->hs_ident->identity_pk, 0, "retry", 1, 0,
                               false);
    return;
  }
  again->build_state->failure_count = bstate->failure_count + 1;
  again->build_state->expiry_time = bstate->expiry_time;
  // The retry answers the same INTRODUCE2, so it needs the same cookie, handshake data and key
  // seed; no new key exchange takes place.
  again->hs_ident = hs_ident_circuit_dup(circ->hs_ident);
  // Keeps the increment already agreed with the client. The last argument is false because this
  // circuit is not a direct one.
  if (circ->base_.ccontrol)
    hs_circ_setup_congestion_control(again, circ->base_.ccontrol->sendme_inc,
                                     false);
}
