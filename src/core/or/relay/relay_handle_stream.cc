// The stream relay commands on open streams and for stream ids that have
// no stream: requests that open exit streams, data, ends, the replies that
// only make sense before a stream opens, and flow control. Late messages
// for streams this client closed are counted as valid when the stream's
// half-closed record expects them.
#include <cstdint>

#include "app/config/config.h"
#include "core/mainloop/cell_stats.h"
#include "core/mainloop/connection.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/conflux/conflux_util.h"
#include "core/or/flow/congestion_control_flow.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/reasons.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_handle_internal.h"
#include "core/or/flow/sendme.h"
#include "core/or/stream/socks_request_st.h"
#include "lib/log/log.h"

namespace {

// The directory-request id of the last BEGIN_DIR; ids start at 1.
uint64_t last_dirreq_id;

int protocol_severity() { return get_protocol_warning_severity_level(); }

// The half-closed records of CIRC, when it is an origin circuit and MSG
// came from the hop that LAST_HOP_ONLY requires; else null (accepts
// nothing).
smartlist_t *half_streams_of(circuit_t *circ, const crypt_path_t *layer_hint,
                             bool last_hop_only) {
  // Only an origin circuit keeps half-closed records, so this test must come before the conversion
  // below. On an OR circuit the null result makes every late message count as unexpected.
  if (!CIRCUIT_IS_ORIGIN(circ))
    return nullptr;
  origin_circuit_t *origin = TO_ORIGIN_CIRCUIT(circ);
  if (last_hop_only && !relay_crypt_from_last_hop(origin, layer_hint))
    return nullptr;
  return origin->half_streams;
}

}  // namespace

// Takes a request to open an exit stream. Each refusal here returns 0, which drops the message and
// leaves the circuit up; only connection_exit_begin_conn can give another result. A LAYER_HINT
// means the message arrived at the origin end, where requests are taken only on an active
// rendezvous circuit of a service.
int relay_handle_begin(const relay_msg_t *msg, circuit_t *circ,
                       edge_connection_t *conn, crypt_path_t *layer_hint,
                       log_domain_mask_t domain) {
  const bool rendezvous = circ->purpose == CIRCUIT_PURPOSE_S_REND_ACTIVE;
  if (layer_hint && !rendezvous) {
    log_fn(protocol_severity(), domain,
           "Relay begin request unsupported at AP. Dropping.");
    return 0;
  }
  // The purpose test must stay on the left: it is what makes the conversion to an origin circuit
  // valid. Hops before the last one take part in the circuit but may not open streams on it.
  if (rendezvous &&
      !relay_crypt_from_last_hop(TO_ORIGIN_CIRCUIT(circ), layer_hint)) {
    log_fn(protocol_severity(), domain,
           "Relay begin request to Hidden Service from intermediary node. "
           "Dropping.");
    return 0;
  }
  // The stream id is already in use, so the request is dropped and the existing stream stays as it
  // is.
  if (conn) {
    log_fn(protocol_severity(), domain, "Begin cell for known stream. Dropping.");
    return 0;
  }
  // The rendezvous case is left out because that circuit is an origin circuit and TO_OR_CIRCUIT
  // below needs an OR circuit. The id is set before the stream is begun, so it is in place when
  // connection_exit_begin_conn runs.
  if (msg->command == RELAY_COMMAND_BEGIN_DIR && !rendezvous) {
    circ->dirreq_id = ++last_dirreq_id;
    // The channel toward the client gets the same id as the circuit, so the two can be matched. It
    // is skipped when the circuit has no such channel.
    if (channel_t *prev = TO_OR_CIRCUIT(circ)->p_chan)
      prev->dirreq_id = circ->dirreq_id;
  }
  return connection_exit_begin_conn(msg, circ);
}

// Delivers a DATA body to its stream. The order is window accounting, then the write, then the
// check whether a SENDME is due. A zero stream id or an unknown stream drops the message with 0;
// only an overrun window returns a negative reason, which closes the circuit.
int relay_handle_data(const relay_msg_t *msg, circuit_t *circ,
                      edge_connection_t *conn, crypt_path_t *layer_hint,
                      bool optimistic, log_domain_mask_t domain) {
  // Counted before any check, so dropped messages are included, while the byte count below grows
  // only for delivered data. A delivered body of 300 bytes adds 1 here and 300 there.
  ++stats_n_data_cells_received;
  if (msg->stream_id == 0) {
    log_fn(protocol_severity(), LD_PROTOCOL,
           "Relay data cell with zero stream_id. Dropping.");
    return 0;
  }
  if (!conn) {
    // Data may still be on its way when this client closes a stream. Any hop is accepted here,
    // since the last-hop test is off. The message counts as valid if the record expects it, but
    // its body is discarded either way.
    if (connection_half_edge_is_valid_data(
            half_streams_of(circ, layer_hint, false), msg->stream_id)) {
      relay_count_valid(circ, msg);
      log_info(domain, "data cell on circ %u valid on half-closed stream id %d",
               unsigned(circ->n_circ_id), int(msg->stream_id));
    }
    log_info(domain, "data cell dropped, unknown stream (streamid %d).",
             int(msg->stream_id));
    return 0;
  }
  // Charges this message to the stream's deliver window before anything is written. A result below
  // zero means the other end sent more than the window allowed, so the stream is ended and the
  // whole circuit is closed.
  if (sendme_stream_data_received(conn) < 0) {
    log_fn(protocol_severity(), domain,
           "(relay data) conn deliver_window below 0. Killing.");
    connection_edge_end_close(conn, END_STREAM_REASON_VEKPROTOCOL);
    return -END_CIRC_REASON_VEKPROTOCOL;
  }
  // An empty body still used up window above, but it does not count as valid data.
  if (msg->length > 0)
    relay_count_valid(circ, msg);
  stats_n_data_bytes_received += msg->length;
  connection_write_to_buf(reinterpret_cast<const char *>(msg->body),
                          msg->length, &conn->base_);
  // With optimistic data the stream is not yet connected, and a SENDME sent now could reach the
  // other end ahead of the CONNECTED.
  if (!optimistic)
    sendme_connection_edge_consider_sending(conn);
  return 0;
}

// Closes the stream that the other end has ended. For a stream already gone, the message is only
// checked against the half-closed records and the circuit stays up.
int relay_handle_end(const relay_msg_t *msg, circuit_t *circ,
                     edge_connection_t *conn, crypt_path_t *layer_hint,
                     log_domain_mask_t domain) {
  // The reason is read from the first body byte, so an empty END is refused before that read, and
  // the negative result closes the circuit.
  if (msg->length == 0)
    return -END_CIRC_REASON_VEKPROTOCOL;
  // A reason byte of 0 is turned into the MISC reason, so REASON is nonzero from here on.
  const uint8_t reason = msg->body[0] ? msg->body[0] : END_STREAM_REASON_MISC;
  if (!conn) {
    if (connection_half_edge_is_valid_end(
            half_streams_of(circ, layer_hint, true), msg->stream_id)) {
      relay_count_valid(circ, msg);
      log_info(domain, "end cell (%s) on circ %u valid on half-closed stream id %d",
               stream_end_reason_to_string(reason), unsigned(circ->n_circ_id),
               int(msg->stream_id));
    } else {
      log_info(domain, "end cell (%s) dropped, unknown stream.",
               stream_end_reason_to_string(reason));
    }
    return 0;
  }
  log_info(domain, "%d: end cell (%s) for stream %d. Removing stream.",
           conn->base_.s, stream_end_reason_to_string(reason),
           int(conn->stream_id));
  // Only an AP connection can be converted to an entry connection, so the type is tested first.
  if (conn->base_.type == CONN_TYPE_AP) {
    const socks_request_t *req = TO_ENTRY_CONN(&conn->base_)->socks_request;
    if (req && !req->has_finished)
      log_warn(LD_BUG, "open stream hasn't sent socks answer yet? Closing.");
  }
  // The other end has already ended the stream, so setting this keeps the later close from sending
  // an END back.
  conn->edge_has_sent_end = 1;
  // The first recorded reason wins. The flag marks a reason that came from the other end rather
  // than from here.
  if (!conn->end_reason)
    conn->end_reason = uint16_t(reason | END_STREAM_REASON_FLAG_REMOTE);
  // The END can cross with a local close. A connection already marked is not marked again, and the
  // message is then not counted as valid.
  if (!conn->base_.marked_for_close) {
    // Marked first: an unmarked connection may not be held open.
    connection_mark_for_close(&conn->base_);
    conn->base_.hold_open_until_flushed = 1;
    relay_count_valid(circ, msg);
  }
  return 0;
}

int relay_handle_connected(const relay_msg_t *msg, circuit_t *circ,
                           edge_connection_t *conn, log_domain_mask_t domain) {
  if (conn) {
    log_fn(protocol_severity(), domain,
           "'connected' unsupported while open. Closing circ.");
    return -END_CIRC_REASON_VEKPROTOCOL;
  }
  // No hop is passed because the last-hop test is off, so half_streams_of never looks at it.
  if (connection_half_edge_is_valid_connected(
          half_streams_of(circ, nullptr, false), msg->stream_id)) {
    relay_count_valid(circ, msg);
    log_info(domain, "connected cell on circ %u valid on half-closed stream id %d",
             unsigned(circ->n_circ_id), int(msg->stream_id));
  } else {
    log_info(domain,
             "'connected' received on circid %u for streamid %d, no conn "
             "attached anymore. Ignoring.",
             unsigned(circ->n_circ_id), int(msg->stream_id));
  }
  return 0;
}

// Starts a name lookup for a client. As with a begin request, what does not fit is dropped with 0
// and the circuit stays up.
int relay_handle_resolve(const relay_msg_t *msg, circuit_t *circ,
                         edge_connection_t *conn, crypt_path_t *layer_hint,
                         log_domain_mask_t domain) {
  if (layer_hint) {
    log_fn(protocol_severity(), domain,
           "resolve request unsupported at AP; dropping.");
    return 0;
  }
  if (conn) {
    log_fn(protocol_severity(), domain,
           "resolve request for known stream; dropping.");
    return 0;
  }
  // Besides limiting lookups to plain relay circuits, this test makes the conversion to an OR
  // circuit below valid.
  if (circ->purpose != CIRCUIT_PURPOSE_OR_RELAY) {
    log_fn(protocol_severity(), domain,
           "resolve request on circ with purpose %d; dropping",
           int(circ->purpose));
    return 0;
  }
  return connection_exit_begin_resolve(msg, TO_OR_CIRCUIT(circ));
}

int relay_handle_resolved(const relay_msg_t *msg, circuit_t *circ,
                          edge_connection_t *conn, crypt_path_t *layer_hint,
                          log_domain_mask_t domain) {
  if (conn) {
    log_fn(protocol_severity(), domain,
           "'resolved' unsupported while open. Closing circ.");
    return -END_CIRC_REASON_VEKPROTOCOL;
  }
  // The answer must come from the last hop, unlike a late CONNECTED, which is accepted from any
  // hop.
  if (connection_half_edge_is_valid_resolved(
          half_streams_of(circ, layer_hint, true), msg->stream_id)) {
    relay_count_valid(circ, msg);
    log_info(domain, "resolved cell on circ %u valid on half-closed stream id %d",
             unsigned(circ->n_circ_id), int(msg->stream_id));
  } else {
    log_info(domain, "'resolved' received, no conn attached anymore. Ignoring.");
  }
  return 0;
}

// Applies XOFF and XON to a stream. Any command other than XOFF is handled as XON, so callers must
// pass only these two. It returns 0 in every case: a refused message is just not counted as valid.
int relay_handle_flow_control(const relay_msg_t *msg, circuit_t *circ,
                              edge_connection_t *conn,
                              crypt_path_t *layer_hint) {
  if (conn) {
    const bool accepted =
        msg->command == RELAY_COMMAND_XOFF
            ? circuit_process_stream_xoff(conn, layer_hint)
            : circuit_process_stream_xon(conn, layer_hint, msg);
    if (accepted)
      relay_count_valid(circ, msg);
    return 0;
  }
  // Half-closed records have no check of their own for flow control here, so a record that still
  // expects data also accepts XOFF and XON.
  if (connection_half_edge_is_valid_data(
          half_streams_of(circ, layer_hint, true), msg->stream_id))
    relay_count_valid(circ, msg);
  return 0;
}
