/*
 * Relay side of an introduction point: turns a circuit into one at a service's request, then
 * passes clients' introductions down it. An accepted ESTABLISH_INTRO registers the circuit in the
 * circuit map under the authentication key; an INTRODUCE1 arriving on another circuit looks that
 * key up and is forwarded unchanged as INTRODUCE2. The limits set up in the first step decide in
 * the second whether a cell may pass. A refused ESTABLISH_INTRO closes its circuit, whereas an
 * INTRODUCE1 is answered with an INTRODUCE_ACK status once its circuit has passed the first
 * checks.
 */
#include "feature/hs/hs_intropoint.h"

#include <cstring>
#include <memory>
#include <string>

#include "app/config/config.h"
#include "core/crypto/onion_labels.h"
#include "core/or/channel/channel.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/onion.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_msg_st.h"
#include "feature/hs/hs_cell.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_dos.h"
#include "feature/nodelist/vekcert.h"
#include "feature/relay/relay_metrics.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"
#include "lib/time/compat_time.h"
#include "quenlet/ed25519_cert.h"
#include "quenlet/extension.h"
#include "quenlet/hs/cell_establish_intro.h"
#include "quenlet/hs/cell_introduce1.h"

namespace {

using establish_intro_ptr =
    std::unique_ptr<qnl_cell_establish_intro_t,
                    free_with<qnl_cell_establish_intro_free_>>;
using introduce1_ptr =
    std::unique_ptr<qnl_cell_introduce1_t, free_with<qnl_cell_introduce1_free_>>;

// Largest rate or burst an introduction point takes from a service.
constexpr uint64_t kDosParamMax = INT32_MAX;
// An INTRODUCE1 is at most this long, so that its INTRODUCE2 fits.
constexpr size_t kIntroduce1MaxLen = 490;

// A failed send may already have marked the circuit before a caller gets here, and it must be
// marked only once.
void close_unless_marked(or_circuit_t *circ) {
  if (!circ->base_.marked_for_close)
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_VEKPROTOCOL);
}

// The suitability test shared by ESTABLISH_INTRO and INTRODUCE1; refusals
// are logged with WHAT naming the cell.
bool circuit_is_suitable_for_intro(const or_circuit_t *circ,
                                   const char *what) {
  // An established introduction point has another purpose, so a second ESTABLISH_INTRO on it is
  // refused here.
  if (circ->base_.purpose != CIRCUIT_PURPOSE_OR_RELAY) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Rejecting %s on non-OR circuit.", what);
    return false;
  }
  // A next channel means the circuit goes on to another relay, so this one is not its end.
  if (circ->base_.n_chan) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Rejecting %s on non-edge circuit.", what);
    return false;
  }
  if (circ->base_.conflux || circ->base_.conflux_pending_nonce) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Rejecting %s on conflux circuit.", what);
    return false;
  }
  return true;
}

// The parsers return -2 when the input ends too early and another negative value for other faults.
const char *parse_failure_word(ssize_t r) {
  return r == -2 ? "truncated" : "invalid";
}

// The checks of a parsed ESTABLISH_INTRO: lengths, signature, MAC keyed
// with the circuit nonce. 0 or -1.
int verify_establish_intro_cell(const qnl_cell_establish_intro_t *cell,
                                const char *circuit_key_material) {
  // Each length is checked twice, as the field in the cell and as the array actually parsed; the
  // fixed-size copies below read 32 and 64 bytes and rely on it.
  if (qnl_cell_establish_intro_getlen_auth_key(cell) != ED25519_PUBKEY_LEN ||
      qnl_cell_establish_intro_get_auth_key_len(cell) != ED25519_PUBKEY_LEN) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "ESTABLISH_INTRO auth key length is invalid");
    return -1;
  }
  if (qnl_cell_establish_intro_getlen_sig(cell) != ED25519_SIG_LEN ||
      qnl_cell_establish_intro_get_sig_len(cell) != ED25519_SIG_LEN) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "ESTABLISH_INTRO sig len is invalid");
    return -1;
  }
  // Signature and MAC both cover the cell from this first byte but end at different markers, so
  // each needs its own length.
  const uint8_t *start = qnl_cell_establish_intro_get_start_cell(cell);
  const size_t signed_len = size_t(
      qnl_cell_establish_intro_get_end_sig_fields(cell) - start);
  ed25519_signature_t sig;
  memcpy(sig.sig, qnl_cell_establish_intro_getconstarray_sig(cell),
         ED25519_SIG_LEN);
  ed25519_public_key_t auth_key;
  memcpy(auth_key.pubkey, qnl_cell_establish_intro_getconstarray_auth_key(cell),
         ED25519_PUBKEY_LEN);
  // Built once. The prefix ties the signature to this use, so one made by the same key for another
  // purpose does not count.
  static const std::string prefix(ESTABLISH_INTRO_SIG_PREFIX.begin(),
                                  ESTABLISH_INTRO_SIG_PREFIX.end());
  if (ed25519_checksig_prefixed(&sig, start, signed_len, prefix.c_str(),
                                &auth_key) < 0) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "ESTABLISH_INTRO signature not as expected");
    return -1;
  }
  // The MAC key is the 20-byte nonce of this circuit, so a cell recorded on one circuit and
  // replayed on another fails here although its signature still holds.
  const size_t mac_len = size_t(
      qnl_cell_establish_intro_get_end_mac_fields(cell) - start);
  uint8_t mac[DIGEST256_LEN];
  crypto_mac_sha3_256(mac, sizeof(mac),
                      reinterpret_cast<const uint8_t *>(circuit_key_material),
                      20, start, mac_len);
  // Compared in constant time, and the computed MAC is wiped before the result is acted on.
  const bool good = vek_memeq(
      mac, qnl_cell_establish_intro_getconstarray_handshake_mac(cell),
      sizeof(mac));
  memwipe(mac, 0, sizeof(mac));
  if (!good) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "ESTABLISH_INTRO handshake_auth not as expected");
    return -1;
  }
  return 0;
}

// One DoS-parameters field BODY (LEN bytes) on CIRC; fields that do not
// parse or name an unknown parameter change nothing.
void handle_dos_params(or_circuit_t *circ, const uint8_t *body, size_t len) {
  qnl_cell_extension_dos_t *dos = nullptr;
  if (qnl_cell_extension_dos_parse(&dos, body, len) < 0) {
    qnl_cell_extension_dos_free(dos);
    return;
  }
  std::unique_ptr<qnl_cell_extension_dos_t,
                  free_with<qnl_cell_extension_dos_free_>>
      owned(dos);
  // A parameter that is absent keeps 0 and so switches the limit off; of a repeated one the last
  // value counts.
  uint64_t rate = 0, burst = 0;
  const size_t have = qnl_cell_extension_dos_getlen_params(dos);
  for (size_t i = 0; i < qnl_cell_extension_dos_get_n_params(dos); ++i) {
    // The count is the cell's own field and HAVE the size of the parsed array; after a successful
    // parse a mismatch is a bug, not a bad cell.
    const qnl_cell_extension_dos_param_t *p =
        i < have ? qnl_cell_extension_dos_getconst_params(dos, i) : nullptr;
    if (BUG(!p)) return;
    switch (qnl_cell_extension_dos_param_get_type(p)) {
      case HS_CELL_DOS_PARAM_RATE_PER_SEC:
        rate = qnl_cell_extension_dos_param_get_value(p);
        break;
      case HS_CELL_DOS_PARAM_BURST_PER_SEC:
        burst = qnl_cell_extension_dos_param_get_value(p);
        break;
      // Returning before anything is written to CIRC leaves the limits set earlier in place, even
      // if known parameters came first.
      default:
        return;
    }
  }
  // Set even when the values turn out unusable: from here on hs_dos_consensus_has_changed leaves
  // this circuit's limits alone.
  circ->introduce2_dos_defense_explicit = 1;
  if (rate == 0 || burst == 0) {
    log_info(LD_REND, "Intro point DoS defenses parameter set to 0. "
             "Disabling INTRO2 DoS defenses on circuit id %u",
             circ->p_circ_id);
    circ->introduce2_dos_defense_enabled = 0;
    return;
  }
  // All three tests run, so each fault is logged. Rate 100 with burst 50 is in range but burst <
  // rate, so the limit ends up off, not at the consensus value.
  bool valid = true;
  if (rate > kDosParamMax) {
    log_fn(get_protocol_warning_severity_level(), LD_REND,
           "Intro point DoS defenses rate per second "
           "is too big. Received value: %lu",
           (unsigned long)rate);
    valid = false;
  }
  if (burst > kDosParamMax) {
    log_fn(get_protocol_warning_severity_level(), LD_REND,
           "Intro point DoS defenses burst per second "
           "is too big. Received value: %lu",
           (unsigned long)burst);
    valid = false;
  }
  if (burst < rate) {
    log_info(LD_REND, "Intro point DoS defenses burst is smaller than rate. "
             "Rate: %lu vs Burst: %lu", (unsigned long)rate,
             (unsigned long)burst);
    valid = false;
  }
  if (!valid) {
    log_info(LD_REND, "Disabling INTRO2 DoS defenses on circuit id %u",
             circ->p_circ_id);
    circ->introduce2_dos_defense_enabled = 0;
    return;
  }
  circ->introduce2_dos_defense_enabled = 1;
  // The range tests above make the narrowing to 32 bits lossless. This replaces the bucket set up
  // from the consensus.
  token_bucket_ctr_init(&circ->introduce2_bucket, uint32_t(rate),
                        uint32_t(burst),
                        uint32_t(monotime_coarse_absolute_sec()));
  log_info(LD_REND, "Intro point DoS defenses enabled. Rate is %lu and "
           "Burst is %lu", (unsigned long)rate, (unsigned long)burst);
}

// Other field types are skipped. With several DoS fields each is applied in turn, so a later
// usable one overrides an earlier one.
void handle_establish_intro_extensions(or_circuit_t *circ,
                                       const qnl_extension_t *ext) {
  const size_t have = qnl_extension_getlen_fields(ext);
  for (size_t i = 0; i < qnl_extension_get_num(ext); ++i) {
    const qnl_extension_field_t *field =
        i < have ? qnl_extension_getconst_fields(ext, i) : nullptr;
    if (BUG(!field)) return;
    if (qnl_extension_field_get_field_type(field) != HS_CELL_EXT_DOS_PARAMS)
      continue;
    handle_dos_params(
        circ,
        qnl_extension_field_getconstarray_field(field),
        qnl_extension_field_getlen_field(field));
  }
}

// Steps 5 to 9 of ESTABLISH_INTRO on a suitable circuit; 0 or -1.
int handle_verified_establish_intro(or_circuit_t *circ,
                                    const uint8_t *request, size_t length) {
  qnl_cell_establish_intro_t *raw = nullptr;
  const ssize_t parsed =
      qnl_cell_establish_intro_parse(&raw, request, length);
  // Takes ownership before the result is looked at, so every return below frees the cell.
  establish_intro_ptr cell(raw);
  if (parsed < 0) {
    relay_increment_est_intro_action(EST_INTRO_MALFORMED);
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Rejecting %s ESTABLISH_INTRO cell.", parse_failure_word(parsed));
    return -1;
  }
  if (verify_establish_intro_cell(cell.get(), circ->rend_circ_nonce) < 0) {
    relay_increment_est_intro_action(EST_INTRO_MALFORMED);
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Failed to verify ESTABLISH_INTRO cell.");
    return -1;
  }
  // Consensus limits come first, since the extension may override them and may also be absent.
  // Both are in place before the service learns that it is established.
  hs_dos_setup_default_intro2_defenses(circ);
  handle_establish_intro_extensions(
      circ, qnl_cell_establish_intro_getconst_extensions(cell.get()));
  // Nothing is registered until the confirmation is sent: a failed send leaves the circuit map and
  // the purpose untouched.
  if (hs_intro_send_intro_established_cell(circ) < 0) {
    // The circuit is closing already: it is not an introduction point.
    log_warn(LD_PROTOCOL, "Couldn't send INTRO_ESTABLISHED cell.");
    relay_increment_est_intro_action(EST_INTRO_CIRCUIT_DEAD);
    return -1;
  }
  ed25519_public_key_t auth_key;
  memcpy(auth_key.pubkey,
         qnl_cell_establish_intro_getconstarray_auth_key(cell.get()),
         ED25519_PUBKEY_LEN);
  // From here an INTRODUCE1 naming this key finds the circuit, and the new purpose bars the
  // circuit from sending introductions itself.
  hs_circuitmap_register_intro_circ_v3_relay_side(circ, &auth_key);
  circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_INTRO_POINT);
  relay_increment_est_intro_action(EST_INTRO_SUCCESS);
  return 0;
}

// Sends INTRODUCE_ACK with STATUS on CIRC.
void send_introduce_ack(or_circuit_t *circ, uint16_t status) {
  qnl_cell_introduce_ack_t *ack = qnl_cell_introduce_ack_new();
  qnl_cell_introduce_ack_set_status(ack, status);
  qnl_cell_introduce_ack_set_extensions(ack, qnl_extension_new());
  uint8_t body[RELAY_BODY_MAX_LEN];
  const ssize_t len =
      qnl_cell_introduce_ack_encode(body, sizeof(body), ack);
  qnl_cell_introduce_ack_free(ack);
  if (BUG(len < 0)) return;
  // A failed send is only logged; the status returned to the cell dispatcher does not change.
  if (relay_send_command_from_edge(
          0, &circ->base_, RELAY_COMMAND_INTRODUCE_ACK,
          reinterpret_cast<const char *>(body), size_t(len), nullptr) < 0)
    log_warn(LD_REND, "Unable to send an INTRODUCE ACK status %d to client.",
             int(status));
}

// Steps 4 to 9 of INTRODUCE1: the status to answer.
uint16_t relay_introduce1(or_circuit_t *circ, const uint8_t *request,
                          size_t request_len) {
  if (request_len > kIntroduce1MaxLen) {
    relay_increment_intro1_action(INTRO1_MALFORMED);
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Rejecting over-long INTRODUCE1 cell. Responding with NACK.");
    return HS_CELL_INTRO_ACK_BADFMT;
  }
  qnl_cell_introduce1_t *raw = nullptr;
  const ssize_t parsed = qnl_cell_introduce1_parse(&raw, request, request_len);
  introduce1_ptr cell(raw);
  if (parsed < 0) {
    relay_increment_intro1_action(INTRO1_MALFORMED);
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Rejecting %s INTRODUCE1 cell. Responding with NACK.",
           parse_failure_word(parsed));
    return HS_CELL_INTRO_ACK_BADFMT;
  }
  // Only the first fault found is reported. The tests run from the form of the cell to the key and
  // the encrypted part, and each ends in the same BADFMT answer.
  const char *invalid = nullptr;
  // The 20 bytes of the legacy key ID must be zero, which marks the current format.
  if (!fast_mem_is_zero(reinterpret_cast<const char *>(
                            qnl_cell_introduce1_getconstarray_legacy_key_id(
                                cell.get())),
                        20))
    invalid = "Incoming INTRODUCE1 cell uses legacy format. Rejecting.";
  else if (qnl_cell_introduce1_get_auth_key_type(cell.get()) != 2)
    invalid = "Rejecting invalid INTRODUCE1 cell auth key type. Responding "
              "with NACK.";
  else if (qnl_cell_introduce1_get_auth_key_len(cell.get()) !=
               ED25519_PUBKEY_LEN ||
           qnl_cell_introduce1_getlen_auth_key(cell.get()) !=
               ED25519_PUBKEY_LEN)
    invalid = "Rejecting invalid INTRODUCE1 cell auth key length. Responding "
              "with NACK.";
  else if (qnl_cell_introduce1_getlen_encrypted(cell.get()) == 0)
    invalid = "Rejecting invalid INTRODUCE1 cell encrypted length. "
              "Responding with NACK.";
  if (invalid) {
    relay_increment_intro1_action(INTRO1_MALFORMED);
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL, "%s", invalid);
    return HS_CELL_INTRO_ACK_BADFMT;
  }

  ed25519_public_key_t auth_key;
  memcpy(auth_key.pubkey,
         qnl_cell_introduce1_getconstarray_auth_key(cell.get()),
         ED25519_PUBKEY_LEN);
  // The key named by the client is the one the service signed its ESTABLISH_INTRO with.
  or_circuit_t *service_circ =
      hs_circuitmap_get_intro_circ_v3_relay_side(&auth_key);
  if (!service_circ) {
    relay_increment_intro1_action(INTRO1_UNKNOWN_SERVICE);
    char b64[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(b64, &auth_key);
    log_info(LD_REND, "No intro circuit found for INTRODUCE1 cell with auth "
             "key %s from circuit %u. Responding with NACK.", b64,
             circ->p_circ_id);
    return HS_CELL_INTRO_ACK_FAILURE;
  }
  // Asked last, because the call takes a token: malformed cells and unknown keys cost the service
  // nothing. If the send below fails, the token is still spent.
  if (!hs_dos_can_send_intro2(service_circ)) {
    relay_increment_intro1_action(INTRO1_RATE_LIMITED);
    // Static, so one limit covers all circuits and a flood of refusals does not fill the log.
    static ratelim_t limit = ratelim_init(300);
    log_fn_ratelim(&limit, LOG_INFO, LD_PROTOCOL,
                   "Can't relay INTRODUCE1 v3 cell due to DoS limitations. "
                   "Sending NACK to client.");
    return HS_CELL_INTRO_ACK_FAILURE;
  }
  // The request is passed on byte for byte under a new command, encrypted part included; only its
  // outer fields were examined here.
  if (relay_send_command_from_edge(0, &service_circ->base_,
                                   RELAY_COMMAND_INTRODUCE2,
                                   reinterpret_cast<const char *>(request),
                                   request_len, nullptr) < 0) {
    // The client gets the same status for an unknown key, a rate limit and a dead circuit; only
    // the counters tell them apart.
    relay_increment_intro1_action(INTRO1_CIRCUIT_DEAD);
    return HS_CELL_INTRO_ACK_FAILURE;
  }
  relay_increment_intro1_action(INTRO1_SUCCESS);
  return HS_CELL_INTRO_ACK_SUCCESS;
}

}  // namespace

// Empties IP in place and does not free IP itself. The link specifiers are owned by the list's
// holder, so each is freed before the list; the final memset leaves no dangling pointers.
void hs_intropoint_clear(hs_intropoint_t *ip) {
  if (!ip) return;
  vek_cert_free(ip->auth_key_cert);
  if (ip->link_specifiers) {
    for (int i = 0; i < smartlist_len(ip->link_specifiers); ++i)
      link_specifier_free_(
          static_cast<link_specifier_t *>(smartlist_get(ip->link_specifiers,
                                                        i)));
    smartlist_free(ip->link_specifiers);
  }
  memset(ip, 0, sizeof(*ip));
}

bool hs_intro_circuit_is_suitable_for_establish_intro(
    const or_circuit_t *circ) {
  return circuit_is_suitable_for_intro(circ, "ESTABLISH_INTRO");
}

// Returns -1 when encoding fails, else the result of the send, which the caller tests for a
// negative value.
int hs_intro_send_intro_established_cell(or_circuit_t *circ) {
  vek_assert(circ);
  qnl_cell_intro_established_t *cell = qnl_cell_intro_established_new();
  qnl_cell_intro_established_set_extensions(cell, qnl_extension_new());
  uint8_t body[RELAY_BODY_MAX_LEN];
  const ssize_t len =
      qnl_cell_intro_established_encode(body, sizeof(body), cell);
  qnl_cell_intro_established_free(cell);
  if (BUG(len < 0)) return -1;
  return relay_send_command_from_edge(
      0, &circ->base_, RELAY_COMMAND_INTRO_ESTABLISHED,
      reinterpret_cast<const char *>(body), size_t(len), nullptr);
}

int hs_intro_received_establish_intro(or_circuit_t *circ,
                                      const uint8_t *request, size_t length) {
  vek_assert(circ);
  vek_assert(request || length == 0);
  // Has to come first: the key type is read from byte 0 before any parsing.
  if (length == 0) {
    relay_increment_est_intro_action(EST_INTRO_MALFORMED);
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Empty ESTABLISH_INTRO cell.");
    close_unless_marked(circ);
    return -1;
  }
  const uint8_t key_type = request[0];
  if (key_type != 2) {
    // Types 0 and 1 are the obsolete formats: refused without a word.
    relay_increment_est_intro_action(EST_INTRO_MALFORMED);
    if (key_type > 2)
      log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
             "Unrecognized AUTH_KEY_TYPE %u.", unsigned(key_type));
    close_unless_marked(circ);
    return -1;
  }
  log_info(LD_REND, "Received an ESTABLISH_INTRO request on circuit %u",
           circ->p_circ_id);
  if (!hs_intro_circuit_is_suitable_for_establish_intro(circ)) {
    relay_increment_est_intro_action(EST_INTRO_UNSUITABLE_CIRCUIT);
    close_unless_marked(circ);
    return -1;
  }
  // The helper has already counted and logged the reason; only the closing is left to do here.
  if (handle_verified_establish_intro(circ, request, length) < 0) {
    close_unless_marked(circ);
    return -1;
  }
  return 0;
}

// Returns 0 only if the introduction was forwarded. The early refusals close the circuit without
// an answer; after them the client gets an acknowledgement, and this function leaves the circuit
// open even on failure.
int hs_intro_received_introduce1(or_circuit_t *circ, const uint8_t *request,
                                 size_t request_len) {
  vek_assert(circ);
  vek_assert(request || request_len == 0);
  // Fewer than 20 bytes cannot hold even the legacy key ID.
  if (request_len < DIGEST_LEN) {
    relay_increment_intro1_action(INTRO1_MALFORMED);
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Invalid INTRODUCE1 cell length.");
    close_unless_marked(circ);
    return -1;
  }
  if (!circuit_is_suitable_for_intro(circ, "INTRODUCE1")) {
    close_unless_marked(circ);
    return -1;
  }
  if (circ->already_received_introduce1) {
    relay_increment_intro1_action(INTRO1_CIRCUIT_REUSED);
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Blocking multiple introductions on the same circuit. Someone "
           "might be trying to attack a hidden service through this relay.");
    close_unless_marked(circ);
    return -1;
  }
  // A previous hop that is a client rather than a relay means a one-hop circuit, where this relay
  // could link the client to the service.
  if (circ->p_chan && channel_is_client(circ->p_chan)) {
    relay_increment_intro1_action(INTRO1_SINGLE_HOP);
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Single hop client was rejected while trying to introduce. "
           "Closing circuit.");
    close_unless_marked(circ);
    return -1;
  }
  // Set before the cell is handled, so a refused introduction uses up the circuit as well: after a
  // BADFMT answer a second INTRODUCE1 is not examined but closes the circuit.
  circ->already_received_introduce1 = 1;
  const uint16_t status = relay_introduce1(circ, request, request_len);
  send_introduce_ack(circ, status);
  return status == HS_CELL_INTRO_ACK_SUCCESS ? 0 : -1;
}
