// What a client sends on its onion-service circuits: ESTABLISH_RENDEZVOUS
// on the circuit to its rendezvous point and INTRODUCE1 on the circuit to
// an introduction point; and the congestion control of rendezvous
// circuits.
#include <cstring>

#include "app/config/config.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/link_specifier.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay_msg_st.h"
#include "feature/client/circpathbias.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_circuit_internal.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_ident.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/vekcert.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/approx_time.h"

namespace {

// How the introduction point tells the rendezvous point EI to the
// service: its IPv4 address, identities and IPv6 address.
smartlist_t *rendezvous_link_specifiers(const extend_info_t *ei) {
  // The list and its elements pass to the caller, also when the list is empty.
  smartlist_t *lspecs = smartlist_new();
  const vek_addr_port_t *v4 = nullptr, *v6 = nullptr;
  for (const vek_addr_port_t &ap : ei->orports) {
    // The first address of each family wins. Given IPv4 a, IPv6 b and IPv4 c, v4 is a and v6 is b;
    // c fails both tests and is ignored.
    if (!v4 && vek_addr_is_v4(&ap.addr))
      v4 = &ap;
    else if (!v6 && vek_addr_family(&ap.addr) == AF_INET6)
      v6 = &ap;
  }
  // The empty list is the failure signal that setup_introduce1_data tests. An IPv4 address and the
  // legacy identity are both required, so an IPv6-only point is refused.
  if (!v4 || safe_mem_is_zero(ei->identity_digest, DIGEST_LEN))
    return lspecs;
  smartlist_add(lspecs, link_specifier_new_ipv4(v4));
  smartlist_add(lspecs, link_specifier_new_legacy_id(
                            reinterpret_cast<const uint8_t *>(
                                ei->identity_digest)));
  // The Ed25519 identity and the IPv6 address are optional, so a usable list has two to four
  // elements: IPv4, legacy identity, then these two in this order.
  if (!ed25519_public_key_is_zero(&ei->ed_identity))
    smartlist_add(lspecs, link_specifier_new_ed25519_id(ei->ed_identity.pubkey));
  if (v6)
    smartlist_add(lspecs, link_specifier_new_ipv6(v6));
  return lspecs;
}

// The INTRODUCE1 data naming REND_CIRC's rendezvous point RP. 0, or -1
// when that point cannot be named (REND_CIRC is then closed).
int setup_introduce1_data(const hs_desc_intro_point_t *ip,
                          const extend_info_t *rp,
                          const hs_subcredential_t *subcredential,
                          origin_circuit_t *rend_circ,
                          hs_cell_introduce1_data_t *data) {
  // These pointers are borrowed from the descriptor's point and from the rendezvous point, so both
  // must outlive the building of the cell. Only the link-specifier list is newly made.
  data->auth_pk = &ip->auth_key_cert->signed_key;
  data->enc_pk = &ip->enc_key;
  data->subcredential = subcredential;
  data->onion_pk = &rp->curve25519_onion_key;
  data->link_specifiers = rendezvous_link_specifiers(rp);
  // The service needs both an address to reach the rendezvous point and its ntor key for the
  // handshake with it; either one alone is useless.
  const bool usable =
      smartlist_len(data->link_specifiers) > 0 &&
      !safe_mem_is_zero(rp->curve25519_onion_key.public_key,
                        CURVE25519_PUBKEY_LEN);
  if (!usable)
    log_info(LD_REND, "Unable to setup INTRODUCE1 data. The chosen "
             "rendezvous point is unusable. Closing circuit.");
  const bool cookie_zero = safe_mem_is_zero(
      rend_circ->hs_ident->rendezvous_cookie, HS_REND_COOKIE_LEN);
  // The cookie is random once hs_circ_send_establish_rendezvous has run, so all zeros means that
  // step was skipped. The short circuit keeps an unusable point, an ordinary failure, from being
  // reported as a bug.
  if (!usable || BUG(cookie_zero)) {
    link_specifier_smartlist_free(data->link_specifiers);
    circuit_mark_for_close(&rend_circ->base_, END_CIRC_REASON_INTERNAL);
    return -1;
  }
  return 0;
}

}  // namespace

int hs_circ_send_introduce1(origin_circuit_t *intro_circ,
                            origin_circuit_t *rend_circ,
                            const hs_desc_intro_point_t *ip,
                            const hs_subcredential_t *subcredential,
                            const hs_pow_solution_t *pow_solution) {
  vek_assert(intro_circ);
  vek_assert(rend_circ);
  vek_assert(ip);
  vek_assert(subcredential);
  vek_assert(intro_circ->hs_ident);
  vek_assert(rend_circ->hs_ident);
  // The rendezvous point is the exit chosen when the rendezvous circuit was built.
  const extend_info_t *rp =
      rend_circ->build_state ? rend_circ->build_state->chosen_exit : nullptr;
  if (!rp) {
    log_info(LD_REND, "Unable to get rendezvous point for circuit %u. "
             "Failing.", unsigned(intro_circ->base_.n_circ_id));
    return -1;
  }
  // Zeroed first, so the fields that setup leaves alone are null if the failure path clears the
  // data early.
  hs_cell_introduce1_data_t data{};
  if (setup_introduce1_data(ip, rp, subcredential, rend_circ, &data) < 0) {
    hs_cell_introduce1_data_clear(&data);
    return -1;
  }
  data.pow_solution = pow_solution;
  // Congestion control is requested exactly when the rendezvous circuit already has a state for
  // it, so that state must be set up before this call.
  data.cc_enabled = rend_circ->base_.ccontrol != nullptr;
  data.rendezvous_cookie = rend_circ->hs_ident->rendezvous_cookie;
  data.client_kp = &rend_circ->hs_ident->rendezvous_client_kp;
  // From here both circuits' identifiers carry the same cookie, which ties the introduction to its
  // rendezvous. The copy stays in place even if building or sending then fails.
  memcpy(intro_circ->hs_ident->rendezvous_cookie,
         rend_circ->hs_ident->rendezvous_cookie, HS_REND_COOKIE_LEN);

  hs_circ_cell_buf cell;
  const ssize_t len = hs_cell_build_introduce1(&data, cell.bytes);
  // Must follow the build, which still needs the list and the borrowed keys, and comes before the
  // length check so that success and failure both release the list and wipe the data.
  hs_cell_introduce1_data_clear(&data);
  if (len < 0) {
    log_fn(get_protocol_warning_severity_level(), LD_REND,
           "Problem building introduce1 cell. Closing circuit.");
    // The circuit given up is the rendezvous circuit; the introduction circuit is not marked here.
    circuit_mark_for_close(&rend_circ->base_, END_CIRC_REASON_INTERNAL);
    return -1;
  }
  if (hs_circ_send_on_last_hop(intro_circ, RELAY_COMMAND_INTRODUCE1, cell.bytes,
                       size_t(len)) < 0) {
    log_warn(LD_REND, "Unable to send INTRODUCE1 cell on circuit %u.",
             unsigned(intro_circ->base_.n_circ_id));
    return -1;
  }
  return 0;
}

int hs_circ_send_establish_rendezvous(origin_circuit_t *circ) {
  vek_assert(circ);
  vek_assert(circ->base_.purpose == CIRCUIT_PURPOSE_C_ESTABLISH_REND);
  vek_assert(circ->hs_ident);
  hs_ident_circuit_t *ident = circ->hs_ident;
  log_info(LD_REND, "Send an ESTABLISH_RENDEZVOUS cell on circuit %u",
           unsigned(circ->base_.n_circ_id));
  // The circuit is marked as used and the attempt counted before anything is sent, so a send that
  // fails still counts as a use.
  circ->base_.dirty_since = approx_time();
  pathbias_count_use_attempt(circ);
  // The cookie and key pair live in the identifier because hs_circ_send_introduce1 reads them from
  // there later. Calling this again would replace a cookie the rendezvous point may already hold,
  // and the service's answer would no longer match.
  crypto_rand(reinterpret_cast<char *>(ident->rendezvous_cookie),
              sizeof(ident->rendezvous_cookie));
  curve25519_keypair_generate(&ident->rendezvous_client_kp, 0);
  hs_circ_cell_buf cell;
  const ssize_t len =
      hs_cell_build_establish_rendezvous(ident->rendezvous_cookie, cell.bytes);
  if (BUG(len < 0))
    return -1;
  if (hs_circ_send_on_last_hop(circ, RELAY_COMMAND_ESTABLISH_RENDEZVOUS, cell.bytes,
                       size_t(len)) < 0) {
    log_warn(LD_REND, "Unable to send ESTABLISH_RENDEZVOUS cell on circuit "
             "%u", unsigned(circ->base_.n_circ_id));
    return -1;
  }
  // Set only after the send succeeded, so a failed attempt leaves the flag as it was.
  ident->establish_rendezvous_sent = 1;
  return 0;
}

void hs_circ_setup_congestion_control(origin_circuit_t *circ,
                                      uint8_t sendme_inc,
                                      bool is_single_onion) {
  vek_assert(circ);
  circuit_params_t params{};
  params.cc_enabled = true;
  params.sendme_inc_cells = sendme_inc;
  // The old state is dropped and nothing carries over from it. The new non-null pointer is also
  // what makes hs_circ_send_introduce1 ask the service for congestion control.
  congestion_control_free(circ->base_.ccontrol);
  circ->base_.ccontrol = congestion_control_new(
      &params, cc_path_t(hs_circ_cc_path_type(is_single_onion)));
}

bool hs_circ_is_rend_sent_in_intro1(const origin_circuit_t *circ) {
  vek_assert(circ);
  // The question makes sense only while the rendezvous circuit is ready and waiting; any other
  // purpose is a caller's error and fatal.
  vek_assert(circ->base_.purpose == CIRCUIT_PURPOSE_C_REND_READY);
  if (BUG(!circ->hs_ident))
    return false;
  // A valid introduction encryption key in the identifier stands for having been named. Since
  // hs_circ_send_introduce1 does not store that key, its success alone does not make this true.
  return curve25519_public_key_is_ok(&circ->hs_ident->intro_enc_pk);
}
