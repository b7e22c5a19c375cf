// The first step of every recognised relay message: finding its stream,
// the circuit-level DATA window, and the order a multipath set imposes.
#include "app/config/config.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/conflux/conflux.h"
#include "core/or/conflux/conflux_util.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/flow/sendme.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// The first stream of the list STREAMS with STREAM_ID that is not marked
// for close and passes ACCEPT.
template <typename Accept>
edge_connection_t *find_stream(edge_connection_t *streams, uint16_t stream_id,
                               Accept accept) {
  for (edge_connection_t *conn = streams; conn; conn = conn->next_stream) {
    // Skipping marked streams lets a live stream be found even when a closing one with the same ID
    // stands earlier in the list.
    if (conn->stream_id == stream_id && !conn->base_.marked_for_close &&
        accept(conn)) {
      log_debug(LD_APP, "found conn for stream %d.", int(stream_id));
      return conn;
    }
  }
  return nullptr;
}

// Commands that make no sense without a stream.
bool needs_stream(uint8_t command) {
  // DATA and SENDME are left out on purpose of the circuit level: with stream ID 0 they pass this
  // test, and such DATA is still charged to the circuit window.
  switch (command) {
    case RELAY_COMMAND_BEGIN:
    case RELAY_COMMAND_END:
    case RELAY_COMMAND_CONNECTED:
    case RELAY_COMMAND_RESOLVE:
    case RELAY_COMMAND_RESOLVED:
    case RELAY_COMMAND_BEGIN_DIR:
      return true;
    default:
      return false;
  }
}

// Processes what CIRC's multipath set releases after MSG, in order.
int process_in_set_order(const relay_msg_t *msg, circuit_t *circ,
                         edge_connection_t *conn, crypt_path_t *layer_hint) {
  // A false result means there is nothing to handle at this point, which is not an error for the
  // circuit.
  if (!conflux_process_relay_msg(circ->conflux, circ, layer_hint, msg))
    return 0;
  int r = connection_edge_process_ordered_relay_cell(msg, circ, conn,
                                                     layer_hint);
  if (r < 0)
    return r;
  // Handling MSG may have made queued messages next in order, so the queue is drained until it
  // yields nothing. An error stops the loop and leaves the rest queued, as the circuit is to be
  // closed.
  while (conflux_msg_t *queued = conflux_dequeue_relay_msg(circ)) {
    // Looked up afresh for each message: it may belong to another stream than MSG, and the
    // messages handled just before may have changed which streams are live.
    edge_connection_t *queued_conn =
        relay_lookup_conn(circ, queued->msg, CELL_DIRECTION_OUT, layer_hint);
    r = connection_edge_process_ordered_relay_cell(queued->msg, circ,
                                                   queued_conn, layer_hint);
    // Dequeued messages are owned here. Freeing before the result is tested covers the error
    // return as well.
    conflux_relay_msg_free(queued);
    if (r < 0)
      return r;
  }
  return 0;
}

}  // namespace

edge_connection_t *relay_lookup_conn(circuit_t *circ, const relay_msg_t *msg,
                                     cell_direction_t direction,
                                     crypt_path_t *layer_hint) {
  const uint16_t id = msg->stream_id;
  // ID 0 marks a message for the circuit itself, so no stream is searched.
  if (!id)
    return nullptr;
  if (CIRCUIT_IS_ORIGIN(circ)) {
    return find_stream(TO_ORIGIN_CIRCUIT(circ)->p_streams, id,
                       [layer_hint](const edge_connection_t *conn) {
                         // A matching ID is not enough at the origin: the stream must also use the
                         // hop that sent the message, so one hop cannot reach a stream attached to
                         // another.
                         return edge_uses_cpath(conn, layer_hint);
                       });
  }
  or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
  edge_connection_t *conn =
      find_stream(or_circ->n_streams, id, [direction](edge_connection_t *c) {
        // Outbound messages may match any live stream in this list; inbound ones match rendezvous
        // streams only.
        return direction == CELL_DIRECTION_OUT ||
               connection_edge_is_rendezvous_stream(c);
      });
  if (conn)
    return conn;
  // Streams still resolving are kept in a list of their own, tried second and without regard to
  // direction.
  return find_stream(or_circ->resolving_streams, id,
                     [](const edge_connection_t *) { return true; });
}

// Admits a recognised message in three steps: the stream ID check, the circuit window for DATA,
// then set ordering or direct handling. CONN may be null. A negative result is a negated circuit
// close reason.
int connection_edge_process_relay_cell(const relay_msg_t *msg,
                                       circuit_t *circ,
                                       edge_connection_t *conn,
                                       crypt_path_t *layer_hint) {
  vek_assert(msg);
  static int num_seen;
  ++num_seen;
  log_debug(LD_OR, "Now seen %d relay cells here (command %d, stream %d).",
            num_seen, int(msg->command), int(msg->stream_id));
  if (msg->stream_id == 0 && needs_stream(msg->command)) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Relay command %u with zero stream_id. Dropping.",
           unsigned(msg->command));
    return 0;
  }
  if (msg->command == RELAY_COMMAND_DATA) {
    // The window is charged on arrival, before ordering and even without a stream. Messages
    // released later from a set's queue go straight to the ordered handler, so they are not
    // charged a second time.
    if (sendme_circuit_data_received(circ, layer_hint) < 0) {
      log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
             "(relay data) circ deliver_window below 0. Killing.");
      if (conn)
        connection_edge_end_close(conn, END_STREAM_REASON_VEKPROTOCOL);
      return -END_CIRC_REASON_VEKPROTOCOL;
    }
    sendme_circuit_consider_sending(circ, layer_hint);
  }
  // Outside a multipath set, or for a command the set does not order, the message is handled at
  // once and cannot be held back by the queue.
  if (!circ->conflux || !conflux_should_multiplex(msg->command))
    return connection_edge_process_ordered_relay_cell(msg, circ, conn,
                                                      layer_hint);
  return process_in_set_order(msg, circ, conn, layer_hint);
}
