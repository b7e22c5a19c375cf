// Receiving SENDMEs: the version and tag checks of circuit-level ones, and
// the window updates of both levels.
#include <memory>

#include "app/config/config.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/flow/congestion_control_flow.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/flow/sendme.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "quenlet/sendme_cell.h"

namespace {

// Lets every early return in sendme_process_circuit_level release the parsed cell.
struct sendme_cell_deleter {
  void operator()(sendme_cell_t *cell) const { sendme_cell_free_(cell); }
};
using sendme_cell_ptr = std::unique_ptr<sendme_cell_t, sendme_cell_deleter>;

// Recorded tags come from vek_malloc_zero, so they must go back through vek_free and not through
// delete.
struct tag_deleter {
  void operator()(uint8_t *tag) const { vek_free(tag); }
};
using tag_ptr = std::unique_ptr<uint8_t, tag_deleter>;

// Whether a SENDME of VERSION may be taken on CIRC.
bool cell_version_can_be_handled(circuit_t *circ, uint8_t version) {
  // This exception is checked before the consensus minimum, so such a relay circuit may use
  // version 0 even when the minimum is 1. Other versions on it, and all SENDMEs at the origin, go
  // through the checks below.
  if (!CIRCUIT_IS_ORIGIN(circ) && version == 0) {
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    if (or_circ->used_create_fast) {
      // CREATE_FAST clients may predate tagged SENDMEs.
      log_info(LD_PROTOCOL, "Permitting sendme version 0 on legacy circuit.");
      or_circ->legacy_sendme_accepted = 1;
      return true;
    }
  }
  // The default minimum of 0 admits every version that the consensus does not rule out.
  const int accept_min = networkstatus_get_param(
      nullptr, "sendme_accept_min_version", 0, 0, 255);
  // A minimum of 2 would demand a version this node does not know, so the SENDME is refused
  // whatever version it has.
  if (accept_min > SENDME_MAX_SUPPORTED_VERSION) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Unable to accept SENDME version %u (from consensus). We only "
           "support <= %u. Probably your vek is too old?",
           unsigned(accept_min), unsigned(SENDME_MAX_SUPPORTED_VERSION));
    return false;
  }
  // With a minimum of 1, version 0 is refused and version 1 goes on to the tag check.
  if (version < accept_min) {
    log_info(LD_PROTOCOL,
             "Unacceptable SENDME version %u. Only accepting %u (from "
             "consensus). Closing circuit.",
             unsigned(version), unsigned(accept_min));
    return false;
  }
  return true;
}

// The oldest recorded tag, taken from CIRC's list, when the SENDME from
// LAYER_HINT has one to match; else null (logged).
tag_ptr pop_expected_tag(circuit_t *circ, const crypt_path_t *layer_hint) {
  smartlist_t *tags = circ->sendme_expected_tags;
  const bool have_tags = tags && smartlist_len(tags) > 0;
  // The list is touched only when the hop matches; a SENDME from another hop leaves the recorded
  // tags in place. On a relay circuit both sides are null.
  if (have_tags && circ->sendme_digest_hop == layer_hint) {
    // Ownership moves to the smart pointer before the slot leaves the list, so the caller frees
    // the tag on every path. Removal keeps the order because the next SENDME must be matched with
    // the next oldest tag.
    tag_ptr tag(static_cast<uint8_t *>(smartlist_get(tags, 0)));
    smartlist_del_keeporder(tags, 0);
    return tag;
  }
  const int severity = get_protocol_warning_severity_level();
  if (have_tags)
    log_fn(severity, LD_GENERAL,
           "Received a SENDME from an unexpected circuit hop");
  log_fn(severity, LD_PROTOCOL,
         "We received a SENDME but we have no cell digests to match. "
         "Closing circuit.");
  return nullptr;
}

// Whether a version-1 CELL carries EXPECTED, a TAG_LEN-byte tag.
bool v1_tag_matches(const sendme_cell_t *cell, const uint8_t *expected,
                    size_t tag_len) {
  // Both the length the cell declares and the length of its digest array must equal the circuit's
  // tag length. A 20-byte digest on a circuit with 16-byte tags fails here, and the comparison
  // below cannot read beyond the digest.
  const size_t data_len = sendme_cell_get_data_len(cell);
  if (data_len != tag_len ||
      sendme_cell_getlen_data_v1_digest(cell) != data_len)
    return false;
  if (vek_memneq(expected, sendme_cell_getconstarray_data_v1_digest(cell),
                 tag_len)) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "SENDME v1 cell digest do not match.");
    return false;
  }
  return true;
}

}  // namespace

// Works in a fixed order: parse, version, hop, tag, then window. Every failure returns -1 before
// the window moves, so a rejected SENDME opens no room for more cells.
int sendme_process_circuit_level(crypt_path_t *layer_hint, circuit_t *circ,
                                 const uint8_t *body, uint16_t body_len) {
  vek_assert(circ);
  vek_assert(body);
  sendme_cell_ptr cell;
  // An empty body counts as version 0. In that case cell stays null, which is harmless because
  // only version 1 reaches v1_tag_matches, and version 1 can come only from a parsed cell.
  uint8_t version = 0;
  if (body_len > 0) {
    sendme_cell_t *parsed = nullptr;
    if (sendme_cell_parse(&parsed, body, body_len) < 0) {
      log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
             "Unparseable SENDME cell received. Closing circuit.");
      return -1;
    }
    cell.reset(parsed);
    version = sendme_cell_get_version(parsed);
  }
  if (!cell_version_can_be_handled(circ, version))
    return -1;

  // The expected length comes from this side's own crypto state and not from the message, so the
  // sender of the SENDME cannot choose how many bytes are compared.
  size_t tag_len;
  if (CIRCUIT_IS_ORIGIN(circ)) {
    if (BUG(!layer_hint))
      return -1;
    tag_len = relay_crypto_sendme_tag_len(&layer_hint->crypto);
  } else {
    tag_len = relay_crypto_sendme_tag_len(&TO_OR_CIRCUIT(circ)->crypto);
  }
  // Each SENDME that gets this far uses up one tag, version 0 included; otherwise the following
  // SENDME would be matched against a tag already acknowledged.
  tag_ptr expected = pop_expected_tag(circ, layer_hint);
  if (!expected)
    return -1;
  // A version-0 SENDME proves nothing; its recorded tag is just dropped.
  if (version == 1 && !v1_tag_matches(cell.get(), expected.get(), tag_len))
    return -1;

  // The body is credited as valid data only after the version and tag checks have passed.
  if (CIRCUIT_IS_ORIGIN(circ))
    circuit_read_valid_data(TO_ORIGIN_CIRCUIT(circ), body_len);
  congestion_control_t *cc = layer_hint ? layer_hint->ccontrol : circ->ccontrol;
  // Congestion control moves its own window, so the fixed package_window must not be raised as
  // well.
  if (cc)
    return congestion_control_dispatch_cc_alg(cc, circ);
  return sendme_process_circuit_level_impl(layer_hint, circ);
}

int sendme_process_circuit_level_impl(crypt_path_t *layer_hint,
                                      circuit_t *circ) {
  const int severity = get_protocol_warning_severity_level();
  if (!CIRCUIT_IS_ORIGIN(circ)) {
    // The window may never rise above its start. At 900 the SENDME is taken and gives 1000; at 901
    // it would give 1001, meaning fewer than 100 cells were outstanding, so it is refused.
    if (circ->package_window + CIRCWINDOW_INCREMENT > CIRCWINDOW_START) {
      // One limiter serves all circuits: it thins out the log lines, while each excess SENDME
      // still returns -1.
      static ratelim_t client_ratelim = ratelim_init(600);
      log_fn_ratelim(&client_ratelim, severity, LD_PROTOCOL,
                     "Unexpected sendme cell from client. Closing circ "
                     "(window %d).",
                     circ->package_window);
      return -1;
    }
    circ->package_window += CIRCWINDOW_INCREMENT;
    log_debug(LD_PROTOCOL, "circ-level sendme at non-origin, packagewindow %d.",
              circ->package_window);
    return 0;
  }
  if (BUG(!layer_hint))
    return -1;
  // The same bound as for a relay circuit, but kept for each hop, since at the origin every hop
  // has its own package window.
  if (layer_hint->package_window + CIRCWINDOW_INCREMENT > CIRCWINDOW_START) {
    static ratelim_t exit_ratelim = ratelim_init(600);
    log_fn_ratelim(&exit_ratelim, LOG_WARN, LD_PROTOCOL,
                   "Unexpected sendme cell from exit relay. Closing circ.");
    return -1;
  }
  layer_hint->package_window += CIRCWINDOW_INCREMENT;
  log_debug(LD_APP, "circ-level sendme at origin, packagewindow %d.",
            layer_hint->package_window);
  return 0;
}

int sendme_process_stream_level(edge_connection_t *conn, circuit_t *circ,
                                uint16_t body_len) {
  const int severity = get_protocol_warning_severity_level();
  // These streams are paced by XON/XOFF and keep no SENDME window, so a stream SENDME for one is a
  // protocol violation that closes the circuit.
  if (edge_uses_flow_control(conn)) {
    log_fn(severity, LD_EDGE, "Congestion control got stream sendme");
    return -1;
  }
  // At 450 the SENDME is accepted and restores 500; at 451 it would give 501, more than was ever
  // sent, and is refused. Stream SENDMEs carry no tag, so this bound is the only check on how many
  // arrive.
  if (conn->package_window + STREAMWINDOW_INCREMENT > STREAMWINDOW_START) {
    static ratelim_t stream_ratelim = ratelim_init(600);
    log_fn_ratelim(&stream_ratelim, severity, LD_PROTOCOL,
                   "Unexpected stream sendme cell. Closing circ (window %d).",
                   conn->package_window);
    return -1;
  }
  conn->package_window += STREAMWINDOW_INCREMENT;
  if (CIRCUIT_IS_ORIGIN(circ))
    circuit_read_valid_data(TO_ORIGIN_CIRCUIT(circ), body_len);
  log_debug(LD_EDGE, "stream-level sendme, package_window now %d.",
            conn->package_window);
  return 0;
}
