/*
 * Translates between the link and switch messages of a multipath set and their wire form, and
 * sends them. LINK and LINKED share one path in each direction: a version-1 payload is packed
 * inside a versioned envelope, and unpacked in the reverse order. The senders build a body on the
 * stack and hand it to the relay layer for the last hop at an origin, or toward the client at a
 * relay. Failures to build a link or acknowledgement close the circuit here, while a failed SWITCH
 * is only reported to its caller.
 */
#include "core/or/conflux/conflux_cell.h"

#include <cstring>

#include "app/config/config.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_msg.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "quenlet/conflux.h"

namespace {

// Encodes LINK into a zeroed relay body in BODY; its length, or -1.
ssize_t encode_link(const conflux_cell_link_t *link,
                    uint8_t (&body)[RELAY_MSG_MAX_BODY_V0]) {
  // The whole body is cleared first, so bytes past the encoded length never carry stack contents.
  memset(body, 0, sizeof(body));
  qnl_cell_conflux_link_payload_v1_t *payload =
      qnl_cell_conflux_link_payload_v1_new();
  memcpy(qnl_cell_conflux_link_payload_v1_getarray_nonce(payload),
         link->nonce, CONFLUX_NONCE_LEN);
  qnl_cell_conflux_link_payload_v1_set_last_seqno_sent(payload,
                                                       link->last_seqno_sent);
  qnl_cell_conflux_link_payload_v1_set_last_seqno_recv(payload,
                                                       link->last_seqno_recv);
  // The result stays -1 unless every step of the chain below succeeds, so both objects can be
  // freed in one place whatever happened.
  ssize_t result = -1;
  qnl_cell_conflux_link_t *cell = qnl_cell_conflux_link_new();
  const ssize_t plen = qnl_cell_conflux_link_payload_v1_encoded_len(payload);
  // Order matters in this chain: desired_ux must be set before the payload is encoded, and the
  // envelope's payload array must be sized to plen before the encoder writes into it. An encoded
  // length other than plen counts as failure.
  if (qnl_cell_conflux_link_payload_v1_set_desired_ux(payload,
                                                      link->desired_ux) == 0 &&
      qnl_cell_conflux_link_set_version(cell, CONFLUX_LINK_VERSION) == 0 &&
      plen > 0 && qnl_cell_conflux_link_setlen_payload(cell, size_t(plen)) == 0 &&
      qnl_cell_conflux_link_payload_v1_encode(
          qnl_cell_conflux_link_getarray_payload(cell), size_t(plen),
          payload) == plen)
    result = qnl_cell_conflux_link_encode(body, sizeof(body), cell);
  qnl_cell_conflux_link_free(cell);
  qnl_cell_conflux_link_payload_v1_free(payload);
  return result;
}

// Sends COMMAND with BODY on CIRC (to its last hop at an origin). The
// caller logged what it sends; WHAT names the message in the failure
// line.
bool send_on(circuit_t *circ, uint8_t command, const uint8_t *body,
             size_t len, const char *what) {
  // At an origin the path is a ring, so the entry before its first hop is the last hop. A relay
  // has no path and passes null.
  crypt_path_t *hop = CIRCUIT_IS_ORIGIN(circ)
                          ? TO_ORIGIN_CIRCUIT(circ)->cpath->prev
                          : nullptr;
  if (relay_send_command_from_edge(0, circ, command,
                                   reinterpret_cast<const char *>(body), len,
                                   hop) < 0) {
    // Failing to queue is logged but does not mark the circuit here, unlike a body that cannot be
    // built.
    log_info(LD_CIRC, "Unable to send %s cell.", what);
    return false;
  }
  return true;
}

// Builds and sends LINK or LINKED on CIRC.
bool send_link_message(const conflux_cell_link_t *link, circuit_t *circ,
                       uint8_t command, const char *what) {
  uint8_t body[RELAY_MSG_MAX_BODY_V0];
  const ssize_t len = encode_link(link, body);
  // The link comes from local code, so a failed encoding is reported as a bug, and the circuit is
  // closed because the linking cannot go on.
  if (BUG(len < 0)) {
    log_info(LD_CIRC, "Unable to build %s cell.", what);
    circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
    return false;
  }
  return send_on(circ, command, body, size_t(len), what);
}

// The version-1 payload of CELL, or null after a protocol warning.
qnl_cell_conflux_link_payload_v1_t *conflux_cell_parse_link_v1(
    const qnl_cell_conflux_link_t *cell) {
  // The payload is a separate object that the caller frees; it does not depend on CELL being kept.
  qnl_cell_conflux_link_payload_v1_t *payload = nullptr;
  if (qnl_cell_conflux_link_payload_v1_parse(
          &payload, qnl_cell_conflux_link_getconstarray_payload(cell),
          qnl_cell_conflux_link_getlen_payload(cell)) < 0) {
    log_fn(get_protocol_warning_severity_level(), LD_CIRC,
           "Unable to parse CONFLUX_LINK v1 payload.");
    return nullptr;
  }
  return payload;
}

// Parses a LINK or LINKED body (both use the LINK envelope).
conflux_cell_link_t *parse_link_body(const relay_msg_t *msg) {
  qnl_cell_conflux_link_t *cell = nullptr;
  // Only msg->length bytes are offered to the parser, so a short body fails instead of being read
  // past its end.
  if (qnl_cell_conflux_link_parse(&cell, msg->body, msg->length) < 0) {
    log_fn(get_protocol_warning_severity_level(), LD_CIRC,
           "Unable to parse CONFLUX_LINK cell.");
    return nullptr;
  }
  // Null remains the answer for an unsupported version and for a bad payload, and both cases still
  // reach the free of the envelope below.
  conflux_cell_link_t *link = nullptr;
  const uint8_t version = qnl_cell_conflux_link_get_version(cell);
  // The version is checked before the payload is parsed, since the version-1 layout means nothing
  // for another version.
  if (version != CONFLUX_LINK_VERSION) {
    log_fn(get_protocol_warning_severity_level(), LD_CIRC,
           "Unsupported version %d in CONFLUX_LINK cell", int(version));
  } else if (qnl_cell_conflux_link_payload_v1_t *payload =
                 conflux_cell_parse_link_v1(cell)) {
    // The nonce is copied into the new link, so the payload can be freed right after.
    link = conflux_cell_new_link(
        qnl_cell_conflux_link_payload_v1_getconstarray_nonce(payload),
        qnl_cell_conflux_link_payload_v1_get_last_seqno_sent(payload),
        qnl_cell_conflux_link_payload_v1_get_last_seqno_recv(payload),
        qnl_cell_conflux_link_payload_v1_get_desired_ux(payload));
    qnl_cell_conflux_link_payload_v1_free(payload);
  }
  qnl_cell_conflux_link_free(cell);
  return link;
}

}  // namespace

// NONCE must point to at least CONFLUX_NONCE_LEN readable bytes; its length is not checked.
// DESIRED_UX is stored as given, and an unacceptable value shows up only when encode_link tries to
// set it.
conflux_cell_link_t *conflux_cell_new_link(const uint8_t *nonce,
                                           uint64_t last_seqno_sent,
                                           uint64_t last_seqno_recv,
                                           uint8_t desired_ux) {
  auto *link = static_cast<conflux_cell_link_t *>(
      vek_malloc_zero(sizeof(conflux_cell_link_t)));
  link->version = CONFLUX_LINK_VERSION;
  link->desired_ux = desired_ux;
  memcpy(link->nonce, nonce, CONFLUX_NONCE_LEN);
  link->last_seqno_sent = last_seqno_sent;
  link->last_seqno_recv = last_seqno_recv;
  return link;
}

bool conflux_cell_send_link(const conflux_cell_link_t *link,
                            origin_circuit_t *circ) {
  log_info(LD_CIRC, "Sending CONFLUX_LINK cell onto origin circuit");
  return send_link_message(link, &circ->base_, RELAY_COMMAND_CONFLUX_LINK,
                           "CONFLUX_LINK");
}

bool conflux_cell_send_linked(const conflux_cell_link_t *link,
                              or_circuit_t *circ) {
  log_info(LD_CIRC, "Sending CONFLUX_LINKED cell onto OR circuit");
  return send_link_message(link, &circ->base_, RELAY_COMMAND_CONFLUX_LINKED,
                           "CONFLUX_LINKED");
}

bool conflux_cell_send_linked_ack(origin_circuit_t *circ) {
  log_info(LD_CIRC, "Sending CONFLUX_LINKED_ACK cell onto origin circuit");
  // The acknowledgement is encoded from a fresh object with no field filled in, so nothing from
  // the LINK or LINKED exchange is repeated in it.
  qnl_cell_conflux_linked_ack_t *ack = qnl_cell_conflux_linked_ack_new();
  uint8_t body[RELAY_MSG_MAX_BODY_V0] = {};
  const ssize_t len = qnl_cell_conflux_linked_ack_encode(body, sizeof(body),
                                                         ack);
  qnl_cell_conflux_linked_ack_free(ack);
  if (BUG(len < 0)) {
    log_info(LD_CIRC, "Unable to build CONFLUX_LINKED_ACK cell.");
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_INTERNAL);
    return false;
  }
  return send_on(&circ->base_, RELAY_COMMAND_CONFLUX_LINKED_ACK, body,
                 size_t(len), "CONFLUX_LINKED_ACK");
}

// The decoder does not record which of the two messages it read; the caller has to know that from
// the relay command.
conflux_cell_link_t *conflux_cell_parse_link(const relay_msg_t *msg) {
  return parse_link_body(msg);
}

conflux_cell_link_t *conflux_cell_parse_linked(const relay_msg_t *msg) {
  return parse_link_body(msg);
}

uint32_t conflux_cell_parse_switch(const relay_msg_t *msg) {
  qnl_cell_conflux_switch_t *cell = nullptr;
  if (qnl_cell_conflux_switch_parse(&cell, msg->body, msg->length) < 0) {
    // Peer input: a protocol warning, never a bug report.
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Failed to parse switch cell");
    return 0;
  }
  // The number is copied out before the cell that holds it is freed.
  const uint32_t seq = qnl_cell_conflux_switch_get_seqnum(cell);
  qnl_cell_conflux_switch_free(cell);
  return seq;
}

bool conflux_send_switch_command(circuit_t *send_circ, uint64_t relative_seq) {
  // The message has a 32-bit field, so a larger gap would be cut off by the cast below. The limit
  // itself is refused too: 0xFFFFFFFE passes, 0xFFFFFFFF does not.
  if (relative_seq >= UINT32_MAX) {
    static ratelim_t limit = ratelim_init(3600);
    log_fn_ratelim(&limit, LOG_WARN, LD_CIRC,
                   "Relative sequence number is too high. Closing circuit.");
    // Nothing is marked for close here; switch_to closes the whole set when it sees false.
    return false;
  }
  qnl_cell_conflux_switch_t *cell = qnl_cell_conflux_switch_new();
  qnl_cell_conflux_switch_set_seqnum(cell, uint32_t(relative_seq));
  // Four bytes hold exactly the one 32-bit sequence number.
  uint8_t body[4];
  const ssize_t len = qnl_cell_conflux_switch_encode(body, sizeof(body), cell);
  qnl_cell_conflux_switch_free(cell);
  if (len < 0) {
    log_warn(LD_BUG, "Failed to encode conflux switch cell");
    return false;
  }
  crypt_path_t *hop = CIRCUIT_IS_ORIGIN(send_circ)
                          ? TO_ORIGIN_CIRCUIT(send_circ)->cpath->prev
                          : nullptr;
  // The relay call reports failure as a negative number, which becomes false here.
  return relay_send_command_from_edge(
             0, send_circ, RELAY_COMMAND_CONFLUX_SWITCH,
             reinterpret_cast<const char *>(body), size_t(len), hop) >= 0;
}
