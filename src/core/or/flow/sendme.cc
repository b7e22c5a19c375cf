// SENDME window accounting: DATA cells sent and received, and the tags of
// the sent cells that SENDMEs will acknowledge.
#include "core/or/flow/sendme.h"

#include <algorithm>
#include <cstring>

#include "core/crypto/relay_crypto.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/flow/congestion_control_flow.h"
#include "core/or/flow/congestion_control_st.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Picks the state that governs one direction of travel: the hop's own when a hop is given,
// otherwise the circuit's. A null result means the fixed windows apply, and
// sendme_note_circuit_data_packaged branches on exactly that.
congestion_control_t *sendme_cc_of(circuit_t *circ, crypt_path_t *layer_hint) {
  return layer_hint ? layer_hint->ccontrol : circ->ccontrol;
}

}  // namespace

int sendme_get_inc_count(const circuit_t *circ,
                         const crypt_path_t *layer_hint) {
  const congestion_control_t *cc =
      layer_hint ? layer_hint->ccontrol : circ->ccontrol;
  // With fixed windows a SENDME falls due each time the deliver window has dropped by 100, for
  // instance from 1000 to 900; with congestion control the step is sendme_inc cells.
  return cc ? cc->sendme_inc : CIRCWINDOW_INCREMENT;
}

int sendme_circuit_data_received(circuit_t *circ, crypt_path_t *layer_hint) {
  int32_t *deliver_window;
  if (CIRCUIT_IS_ORIGIN(circ)) {
    vek_assert(layer_hint);
    deliver_window = &layer_hint->deliver_window;
  } else {
    vek_assert(!layer_hint);
    deliver_window = &circ->deliver_window;
  }
  // A peer that sends past the window gets -1 and its circuit closed; the
  // stored window stays at 0 so the closing circuit is still consistent.
  const int32_t left = *deliver_window - 1;
  *deliver_window = std::max(left, 0);
  log_debug(LD_CIRC, "Circuit deliver_window now %d.", left);
  // The unclamped count goes back to the caller: a stored 1 gives 0, a stored 0 gives -1, and each
  // further cell gives -1 again because the store was held at 0.
  return left;
}

int sendme_stream_data_received(edge_connection_t *conn) {
  // The stream's deliver_window is left untouched here, which matches
  // sendme_connection_edge_consider_sending returning early for such streams.
  if (edge_uses_flow_control(conn))
    return flow_control_decide_xoff(conn);
  return --conn->deliver_window;
}

int sendme_note_circuit_data_packaged(circuit_t *circ,
                                      crypt_path_t *layer_hint) {
  // Congestion control is tested first because it can govern either end; the package_window fields
  // are then not counted down.
  if (congestion_control_t *cc = sendme_cc_of(circ, layer_hint)) {
    congestion_control_note_cell_sent(cc, circ, layer_hint);
  } else if (!CIRCUIT_IS_ORIGIN(circ)) {
    --circ->package_window;
    log_debug(LD_CIRC, "Circuit package_window now %d.", circ->package_window);
  } else {
    // Without a hop there is no window to charge, so the result is -1, the same sign as an
    // overdrawn window.
    if (BUG(!layer_hint))
      return -1;
    --layer_hint->package_window;
    log_debug(LD_CIRC, "Circuit package_window now %d.",
              layer_hint->package_window);
  }
  return congestion_control_get_package_window(circ, layer_hint);
}

int sendme_note_stream_data_packaged(edge_connection_t *conn, size_t len) {
  if (edge_uses_flow_control(conn)) {
    flow_control_note_sent_data(conn, len);
    return conn->xoff_received ? -1 : 1;
  }
  --conn->package_window;
  log_debug(LD_EDGE, "Stream package_window now %d.", conn->package_window);
  return conn->package_window;
}

void sendme_record_cell_digest_on_circ(circuit_t *circ, crypt_path_t *cpath) {
  // Only cells that a SENDME will acknowledge leave a tag, so the list holds one entry per SENDME
  // still expected, oldest first. pop_expected_tag relies on that order.
  if (!circuit_sent_cell_for_sendme(circ, cpath))
    return;
  size_t tag_len = 0;
  const uint8_t *tag =
      cpath ? cpath_get_sendme_tag(cpath, &tag_len)
            : relay_crypto_get_sendme_tag(&TO_OR_CIRCUIT(circ)->crypto,
                                          &tag_len);
  // The first recorded tag creates the list and fixes the hop it belongs to. On a relay circuit
  // that hop is null, and later calls compare null with null.
  if (!circ->sendme_expected_tags) {
    circ->sendme_expected_tags = smartlist_new();
    circ->sendme_digest_hop = cpath;
  } else if (BUG(circ->sendme_digest_hop != cpath)) {
    // Tags of two hops in one list could never be matched in order.
    return;
  }
  vek_assert(tag_len == 16 || tag_len == SENDME_TAG_SLOT_LEN);
  // The list owns this copy until pop_expected_tag takes it out. A 16-byte tag leaves the last 4
  // bytes zero, and they are not compared later because the match uses the tag's real length.
  auto *slot = static_cast<uint8_t *>(vek_malloc_zero(SENDME_TAG_SLOT_LEN));
  memcpy(slot, tag, tag_len);
  smartlist_add(circ->sendme_expected_tags, slot);
}
