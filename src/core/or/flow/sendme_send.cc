// Emitting SENDMEs: circuit-level ones carrying the tag of the last cell
// received, and the empty stream-level ones.
#include <sys/types.h>

#include <cstring>

#include "core/crypto/relay_crypto.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/flow/congestion_control_flow.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/flow/sendme.h"
#include "core/or/flow/sendme_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/buf/buffers.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "quenlet/sendme_cell.h"

namespace {

// The largest relay message body of a classic relay cell.
constexpr size_t SENDME_BODY_MAX = 498;

// The SENDME version this node emits, from the consensus.
int emit_min_version(void) {
  // Without a consensus value the result is 1, so tagged SENDMEs are the default.
  return networkstatus_get_param(nullptr, "sendme_emit_min_version", 1, 0,
                                 255);
}

// Sends one circuit SENDME acknowledging the cell whose tag is TAG; 0, or
// -1 when nothing could be sent.
int send_circuit_level_sendme(circuit_t *circ, crypt_path_t *layer_hint,
                              const uint8_t *tag, size_t tag_len) {
  uint8_t body[SENDME_BODY_MAX];
  size_t body_len = 0;
  const int version = emit_min_version();
  // Only the value 1 produces a tagged body. For any other value body_len stays 0 and the message
  // goes out empty, which sendme_process_circuit_level reads as version 0.
  if (version == 1) {
    vek_assert(tag_len == 16 || tag_len == 20);
    const ssize_t len =
        sendme_build_v1_body(tag, tag_len, body, sizeof(body));
    if (BUG(len < 0))
      return -1;
    body_len = size_t(len);
    log_debug(LD_PROTOCOL, "Emitting SENDME version 1 cell.");
  } else {
    log_debug(LD_PROTOCOL,
              "Emitting SENDME version 0 cell. Consensus emit version is %d",
              version);
  }
  if (relay_send_command_from_edge_(0, circ, RELAY_COMMAND_SENDME,
                                    reinterpret_cast<const char *>(body),
                                    body_len, layer_hint, __FILE__,
                                    __LINE__) < 0) {
    log_warn(LD_CIRC,
             "SENDME relay_send_command_from_edge failed. Circuit's closed.");
    return -1;
  }
  return 0;
}

}  // namespace

// The digest array is given its length before the copy, since it has no room for the tag until
// then. The declared data length is set to the same value because v1_tag_matches requires the two
// to agree.
ssize_t sendme_build_v1_body(const uint8_t *tag, size_t tag_len, uint8_t *out,
                             size_t avail) {
  sendme_cell_t *cell = sendme_cell_new();
  sendme_cell_set_version(cell, 1);
  sendme_cell_set_data_len(cell, uint16_t(tag_len));
  sendme_cell_setlen_data_v1_digest(cell, tag_len);
  memcpy(sendme_cell_getarray_data_v1_digest(cell), tag, tag_len);
  // The cell is freed whether or not encoding worked, and a negative result passes through to the
  // caller, which then sends nothing.
  const ssize_t len = sendme_cell_encode(out, avail, cell);
  sendme_cell_free(cell);
  return len;
}

// Must run often enough that at most one SENDME is owed at a time. If the window is still low
// after one has gone out, the second pass reports a bug and stops.
void sendme_circuit_consider_sending(circuit_t *circ,
                                     crypt_path_t *layer_hint) {
  const int increment = sendme_get_inc_count(circ, layer_hint);
  int32_t *deliver_window =
      layer_hint ? &layer_hint->deliver_window : &circ->deliver_window;
  bool sent_one = false;
  // With an increment of 100 the limit is 900: at 901 nothing is sent, at 900 one SENDME goes out
  // and the window returns to 1000. A smaller increment makes SENDMEs more frequent.
  while (*deliver_window <= CIRCWINDOW_START - increment) {
    // A second SENDME would carry the same tag as the first.
    if (BUG(sent_one))
      return;
    // The window is raised before the send and is not lowered again if the send fails; the failure
    // path logs the circuit as closed.
    log_debug(LD_CIRC, "Queuing circuit sendme.");
    *deliver_window += increment;
    // The tag is read now, so it belongs to the latest cell: from the hop's state at the origin,
    // from the circuit's own crypto on a relay.
    size_t tag_len = 0;
    const uint8_t *tag =
        layer_hint ? cpath_get_sendme_tag(layer_hint, &tag_len)
                   : relay_crypto_get_sendme_tag(
                         &TO_OR_CIRCUIT(circ)->crypto, &tag_len);
    if (send_circuit_level_sendme(circ, layer_hint, tag, tag_len) < 0)
      return;
    sent_one = true;
  }
}

void sendme_connection_edge_consider_sending(edge_connection_t *conn) {
  // While the outgoing buffer is too full, SENDMEs are held back, so the far end runs out of
  // stream window and stops sending. Nothing is lost, because deliver_window stays low and a later
  // call sends what is owed.
  if (edge_uses_flow_control(conn) ||
      connection_outbuf_too_full(&conn->base_))
    return;
  // With no circuit to carry the SENDME, the window is left as it is.
  if (!conn->on_circuit) {
    log_info(LD_EDGE, "No circuit associated with edge connection. "
                      "Skipping sending SENDME.");
    return;
  }
  // Several SENDMEs may be due after a full buffer has drained. At 400 the loop sends two, going
  // to 450 and then 500. Repeating is fine here, unlike at circuit level, because these messages
  // are empty and carry no tag.
  while (conn->deliver_window <=
         STREAMWINDOW_START - STREAMWINDOW_INCREMENT) {
    log_debug(LD_EDGE, "Outbuf %zu, queuing stream SENDME.",
              connection_get_outbuf_len(&conn->base_));
    conn->deliver_window += STREAMWINDOW_INCREMENT;
    if (connection_edge_send_command(conn, RELAY_COMMAND_SENDME, nullptr,
                                     0) < 0) {
      log_debug(LD_EDGE, "connection_edge_send_command failed while sending "
                         "a SENDME. Circuit probably closed, skipping.");
      return;
    }
  }
}
