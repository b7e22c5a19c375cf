// The service's circuits at work: an introduction circuit that opened
// sends ESTABLISH_INTRO (or becomes a general circuit when enough are
// open), INTRO_ESTABLISHED makes it ready, each INTRODUCE2 launches a
// rendezvous circuit, and that circuit sends RENDEZVOUS1 once open.
#include <cstring>

#include "core/crypto/hs_ntor.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay_msg_st.h"
#include "feature/client/circpathbias.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_circuit_internal.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_fw.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_metrics.h"
#include "feature/nodelist/nodelist.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Introduction circuits of DESC that are open and not closing.
unsigned count_opened_intro_circs(const hs_service_t *service,
                                  const hs_service_descriptor_t *desc) {
  // Walks the descriptor's introduction points and looks each one up in the circuit map by its
  // auth key, so a point without a registered circuit adds nothing.
  unsigned n = 0;
  digest256map_t *map = desc->intro_points.map;
  for (digest256map_iter_t *it = digest256map_iter_init(map);
       !digest256map_iter_done(it); it = digest256map_iter_next(map, it)) {
    const uint8_t *key;
    void *value;
    digest256map_iter_get(it, &key, &value);
    const auto *ip = static_cast<const hs_service_intro_point_t *>(value);
    const origin_circuit_t *ocirc = hs_circ_service_get_intro_circ(ip);
    // hs_circ_launch_intro_point registers a circuit as soon as it is launched, so the lookup also
    // returns circuits still being built. The state test leaves those out.
    if (!ocirc || ocirc->base_.state != CIRCUIT_STATE_OPEN ||
        ocirc->base_.marked_for_close)
      continue;
    vek_assert(ocirc->base_.purpose == CIRCUIT_PURPOSE_S_ESTABLISH_INTRO ||
               ocirc->base_.purpose == CIRCUIT_PURPOSE_S_INTRO_OPEN);
    // The map is keyed by the introduction point's key alone. This checks that the circuit found
    // also belongs to SERVICE.
    vek_assert(ed25519_pubkey_eq(&ocirc->hs_ident->identity_pk,
                                 &service->keys.identity_pk));
    ++n;
  }
  return n;
}

// CIRC is one introduction circuit too many: it becomes a general (or
// vanguard) internal circuit for other uses.
void repurpose_extra_intro_circ(const hs_service_t *service,
                                origin_circuit_t *circ) {
  log_info(LD_CIRC | LD_REND, "Introduction circuit just opened but we have "
           "enough for service %s. Repurposing it to general and leaving "
           "internal.",
           hs_circ_safe_str(service->onion_address));
  // Introduction circuits are launched with LAUNCH_IS_INTERNAL, and the uses this one is handed
  // over to rely on that.
  vek_assert(circ->build_state->is_internal);
  // The circuit must give up its place under the introduction point's key. If it stayed, lookups
  // by that key would still reach its entry, and registering a later circuit for the same point
  // would close this one as the older holder.
  hs_circuitmap_remove_circuit(&circ->base_);
  hs_ident_circuit_free(circ->hs_ident);
  // The argument is worked out before the call, so the vanguards test still sees the introduction
  // purpose and not the new one.
  circuit_change_purpose(&circ->base_,
                         circuit_should_use_vanguards(circ->base_.purpose)
                             ? CIRCUIT_PURPOSE_HS_VANGUARDS
                             : CIRCUIT_PURPOSE_C_GENERAL);
  // Comes after the purpose change, so that the opening is handled again under the new purpose.
  circuit_has_opened(circ);
}

// Failures are dealt with in here and not reported to the caller: a cell that cannot be built
// closes the circuit, and after a failed send the circuit is already closing.
void send_establish_intro(const hs_service_t *service,
                          const hs_service_intro_point_t *ip,
                          origin_circuit_t *circ) {
  const unsigned circ_id = circ->base_.n_circ_id;
  hs_circ_cell_buf cell;
  // The hops form a ring, so the one before the first is the last hop, here the introduction
  // point. Its nonce comes from the handshake with that relay and ties the cell to this circuit,
  // so the cell cannot be replayed on another.
  const ssize_t len = hs_cell_build_establish_intro(
      reinterpret_cast<const char *>(circ->cpath->prev->rend_circ_nonce),
      &service->config, ip, cell.bytes);
  if (len < 0) {
    log_warn(LD_REND, "Unable to encode ESTABLISH_INTRO cell for service %s "
             "on circuit %u. Closing circuit.",
             hs_circ_safe_str(service->onion_address), circ_id);
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_INTERNAL);
    return;
  }
  if (hs_circ_send_on_last_hop(circ, RELAY_COMMAND_ESTABLISH_INTRO, cell.bytes,
                       size_t(len)) < 0) {
    log_info(LD_REND, "Unable to send ESTABLISH_INTRO cell for service %s "
             "on circuit %u.",
             hs_circ_safe_str(service->onion_address), circ_id);
    return;
  }
  // Counted after the cell has gone out. The matching success is marked in
  // hs_circ_handle_intro_established when the relay answers.
  pathbias_count_use_attempt(circ);
}

// REASON becomes the metric's label. It is one of the strings check_introduce2 returns:
// "subcredential", "invalid_introduce2" or "replay".
void note_rejected_introduce2(const hs_service_t *service,
                              const char *reason) {
  hs_metrics_update_by_service(HS_METRICS_NUM_REJECTED_INTRO_REQ, service, 0,
                               reason, 1, 0, false);
}

// Frees the parsed link specifiers and wipes the rest.
void clear_introduce2_data(hs_cell_introduce2_data_t *data) {
  // The list has to go first, since the wipe clears the pointer to it. The key, payload, replay
  // cache and subcredential pointers in DATA are borrowed, so nothing is freed through them.
  link_specifier_smartlist_free(data->link_specifiers);
  memwipe(data, 0, sizeof(*data));
}

// Null when CIRC's INTRODUCE2 in DATA was accepted, else the reason it was
// refused.
const char *check_introduce2(const hs_service_t *service,
                             const origin_circuit_t *circ,
                             hs_service_intro_point_t *ip,
                             const hs_subcredential_t *subcredential,
                             hs_cell_introduce2_data_t *data) {
  // The usual case is a single subcredential, the service's own. The count and the pointer must
  // change together, as the parser reads that many entries.
  data->n_subcredentials = 1;
  data->subcredentials = subcredential;
  if (hs_fw_service_is_instance(service)) {
    // An instance answers for its master addresses too.
    if (BUG(!service->state.fw_subcreds || !service->state.fw_subcred_count))
      return "subcredential";
    data->n_subcredentials = service->state.fw_subcred_count;
    data->subcredentials = service->state.fw_subcreds;
  }
  // Has to come before the replay test, because the parser fills in the rendezvous cookie. A cell
  // that does not parse therefore leaves no cookie in the cache.
  if (hs_cell_parse_introduce2(data, circ, service, ip) < 0)
    return "invalid_introduce2";
  time_t elapsed = 0;
  // Tests and records in one step: a new cookie is stored and passes, and the same cookie met
  // again is refused. This cache belongs to the service, so a cookie repeated through another
  // introduction point is caught too, which the point's own replay cache could not do. For a
  // cookie seen at 1000 and again at 1030, the log says 30 seconds.
  if (replaycache_add_and_test_internal(
          approx_time(), service->state.rend_cookie_replay_cache,
          data->rendezvous_cookie, HS_REND_COOKIE_LEN, &elapsed)) {
    log_info(LD_REND, "We received an INTRODUCE2 cell with same REND_COOKIE "
             "field %ld seconds ago. Dropping cell.", long(elapsed));
    return "replay";
  }
  return nullptr;
}

}  // namespace

// Finds the circuit whether it is still establishing or already accepted by the relay; null when
// there is none or it is marked for close. The circuit stays owned by the circuit list.
origin_circuit_t *hs_circ_service_get_intro_circ(
    const hs_service_intro_point_t *ip) {
  vek_assert(ip);
  return hs_circuitmap_get_intro_circ_v3_service_side(&ip->auth_key_kp.pubkey);
}

// Narrows the lookup to circuits whose INTRO_ESTABLISHED has arrived, as that is what moves the
// purpose to CIRCUIT_PURPOSE_S_INTRO_OPEN.
origin_circuit_t *hs_circ_service_get_established_intro_circ(
    const hs_service_intro_point_t *ip) {
  origin_circuit_t *circ = hs_circ_service_get_intro_circ(ip);
  return circ && circ->base_.purpose == CIRCUIT_PURPOSE_S_INTRO_OPEN
             ? circ
             : nullptr;
}

// Returns 1 when CIRC was turned over to other uses, and 0 when it was kept for introduction.
// After 1 the circuit no longer has its identifier or map entry, so the caller must not treat it
// as an introduction circuit.
int hs_circ_service_intro_has_opened(hs_service_t *service,
                                     hs_service_intro_point_t *ip,
                                     const hs_service_descriptor_t *desc,
                                     origin_circuit_t *circ) {
  vek_assert(service);
  vek_assert(ip);
  vek_assert(desc);
  vek_assert(circ);
  // CIRC is open by now and counts itself. With num_intro_points at 3, the third circuit to open
  // gives 3 > 3, which is false, and it is kept; a fourth gives 4 > 3 and is repurposed.
  if (count_opened_intro_circs(service, desc) >
      service->config.num_intro_points) {
    repurpose_extra_intro_circ(service, circ);
    return 1;
  }
  log_info(LD_REND, "Introduction circuit %u established for service %s.",
           unsigned(circ->base_.n_circ_id),
           hs_circ_safe_str(service->onion_address));
  circuit_log_path(LOG_INFO, LD_REND, circ);
  // The 0 returned next does not promise that the cell was sent; a circuit whose send failed shows
  // that by being marked for close.
  send_establish_intro(service, ip, circ);
  return 0;
}

// Returns 0 when the introduction point is ready for clients. On -1 the purpose is unchanged and
// the circuit is not closed here, so that is left to the caller.
int hs_circ_handle_intro_established(const hs_service_t *service,
                                     const hs_service_intro_point_t *ip,
                                     origin_circuit_t *circ,
                                     const uint8_t *payload,
                                     size_t payload_len) {
  vek_assert(service);
  vek_assert(ip);
  vek_assert(circ);
  vek_assert(payload);
  if (BUG(circ->base_.purpose != CIRCUIT_PURPOSE_S_ESTABLISH_INTRO))
    return -1;
  if (hs_cell_parse_intro_established(payload, payload_len) < 0) {
    log_warn(LD_REND, "Unable to parse the INTRO_ESTABLISHED cell on "
             "circuit %u for service %s",
             unsigned(circ->base_.n_circ_id),
             hs_circ_safe_str(service->onion_address));
    return -1;
  }
  // From here hs_circ_service_get_established_intro_circ returns the circuit. It also means a
  // second INTRO_ESTABLISHED on it fails the purpose test above.
  circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_S_INTRO_OPEN);
  pathbias_mark_use_success(circ);
  return 0;
}

// Returns 0 when the request was accepted and -1 when it was refused. Acceptance says nothing
// about the rendezvous circuit, whose launch may still fail; that is logged in the launch.
int hs_circ_handle_introduce2(const hs_service_t *service,
                              const origin_circuit_t *circ,
                              hs_service_intro_point_t *ip,
                              const hs_subcredential_t *subcredential,
                              const uint8_t *payload, size_t payload_len) {
  vek_assert(service);
  vek_assert(circ);
  vek_assert(ip);
  vek_assert(subcredential);
  vek_assert(payload);
  const time_t now = approx_time();
  // Zeroed first, so fields the parser does not reach hold a known value. The pointers set below
  // are borrowed from IP and the caller and need to last just for this call.
  hs_cell_introduce2_data_t data{};
  data.auth_pk = &ip->auth_key_kp.pubkey;
  data.enc_kp = &ip->enc_key_kp;
  data.payload = payload;
  data.payload_len = payload_len;
  data.replay_cache = ip->replay_cache;
  // Created here for the parser to fill, and freed by clear_introduce2_data whether or not the
  // cell is accepted.
  data.link_specifiers = smartlist_new();
  const char *refused = check_introduce2(service, circ, ip, subcredential,
                                         &data);
  if (!refused) {
    // Refused cells are left out, so replays and malformed requests do not add to the introduction
    // point's count.
    ++ip->introduce2_count;
    hs_circ_launch_rendezvous_point(service, ip, &data, now);
  } else {
    note_rejected_introduce2(service, refused);
  }
  clear_introduce2_data(&data);
  return refused ? -1 : 0;
}

// CIRC must carry the identifier filled in at launch, or copied from the failed circuit on a
// retry. The cookie, handshake data and key seed used below all come from it.
void hs_circ_service_rp_has_opened(const hs_service_t *service,
                                   origin_circuit_t *circ) {
  vek_assert(service);
  vek_assert(circ);
  const hs_ident_circuit_t *ident = circ->hs_ident;
  vek_assert(ident);
  const unsigned circ_id = circ->base_.n_circ_id;
  char cookie_hex[2 * HS_REND_COOKIE_LEN + 1];
  base16_encode(cookie_hex, sizeof(cookie_hex), ident->rendezvous_cookie,
                HS_REND_COOKIE_LEN);
  log_info(LD_REND, "Rendezvous circuit %u has opened with cookie %s for "
           "service %s",
           circ_id, cookie_hex, hs_circ_safe_str(service->onion_address));
  circuit_log_path(LOG_INFO, LD_REND, circ);

  // RENDEZVOUS1 is meant for the rendezvous point, which is the last hop for now. It has to go
  // before the end-to-end hop is added: after that the last hop would be the client, and the
  // rendezvous point could not read the cell.
  hs_circ_cell_buf cell;
  ssize_t len = hs_cell_build_rendezvous1(
      ident->rendezvous_cookie, sizeof(ident->rendezvous_cookie),
      ident->rendezvous_handshake_info,
      sizeof(ident->rendezvous_handshake_info), cell.bytes);
  // Every RENDEZVOUS1 is as long as the longest, whatever it carries.
  if (size_t(len) < HS_LEGACY_RENDEZVOUS_CELL_SIZE) {
    crypto_rand(reinterpret_cast<char *>(cell.bytes) + len,
                HS_LEGACY_RENDEZVOUS_CELL_SIZE - size_t(len));
    len = ssize_t(HS_LEGACY_RENDEZVOUS_CELL_SIZE);
  }
  if (hs_circ_send_on_last_hop(circ, RELAY_COMMAND_RENDEZVOUS1, cell.bytes,
                       size_t(len)) < 0) {
    log_warn(LD_REND, "Unable to send RENDEZVOUS1 cell on circuit %u for "
             "service %s",
             circ_id, hs_circ_safe_str(service->onion_address));
    hs_metrics_update_by_service(HS_METRICS_NUM_FAILED_RDV, service, 0,
                                 "rendezvous1", 1, 0, false);
  }
  // The final argument selects the service's key directions, the mirror of the client's. The call
  // needs the purpose to be CIRCUIT_PURPOSE_S_CONNECT_REND_POINT still, and on success changes it
  // to CIRCUIT_PURPOSE_S_REND_ACTIVE.
  if (hs_circuit_setup_e2e_rend_circ(circ, ident->rendezvous_ntor_key_seed,
                                     sizeof(ident->rendezvous_ntor_key_seed),
                                     true) < 0) {
    log_warn(LD_GENERAL, "Failed to setup circ");
    hs_metrics_update_by_service(HS_METRICS_NUM_FAILED_RDV, service, 0,
                                 "e2e_circ", 1, 0, false);
  }
}
