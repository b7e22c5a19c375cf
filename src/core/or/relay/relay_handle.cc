// Handling a recognised relay message: the padding machines see it first,
// streams that are not open yet take their own road, and every other
// message goes to its command's handler.
#include <cstdint>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/padding/circuitpadding.h"
#include "core/or/conflux/conflux.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_handle_internal.h"
#include "feature/hs/hs_common.h"
#include "lib/log/log.h"

namespace {

// The type decides which state constant applies, so it is tested first. Anything that is not an AP
// connection is judged as an exit stream.
bool stream_is_open(const edge_connection_t *conn) {
  const connection_t *base = &conn->base_;
  if (base->type == CONN_TYPE_AP)
    return base->state == AP_CONN_STATE_OPEN;
  return base->state == EXIT_CONN_STATE_OPEN;
}

// DATA that reaches an exit stream still resolving or connecting is kept
// for it: the client sent it optimistically.
bool is_optimistic_data(const relay_msg_t *msg,
                        const edge_connection_t *conn) {
  const connection_t *base = &conn->base_;
  return msg->command == RELAY_COMMAND_DATA && base->type == CONN_TYPE_EXIT &&
         (base->state == EXIT_CONN_STATE_RESOLVING ||
          base->state == EXIT_CONN_STATE_CONNECTING);
}

// This relies on the numbering: the onion service commands must stay contiguous between these two
// ends. A new command numbered inside the range would be passed to the onion service code unless
// the dispatcher's switch gives it a case.
bool is_onion_service_command(uint8_t command) {
  return command >= RELAY_COMMAND_ESTABLISH_INTRO &&
         command <= RELAY_COMMAND_INTRODUCE_ACK;
}

// Multipath set commands; without multipath their handlers close CIRC.
int handle_multipath(const relay_msg_t *msg, circuit_t *circ,
                     crypt_path_t *layer_hint) {
  switch (msg->command) {
    case RELAY_COMMAND_CONFLUX_LINK:
      conflux_process_link(circ, msg);
      return 0;
    case RELAY_COMMAND_CONFLUX_LINKED:
      conflux_process_linked(circ, layer_hint, msg);
      return 0;
    case RELAY_COMMAND_CONFLUX_LINKED_ACK:
      conflux_process_linked_ack(circ);
      return 0;
    // Stands for CONFLUX_SWITCH, the one other command the dispatcher sends here. It alone can
    // hand a close reason back to the caller; the three above return 0 whatever their handlers
    // did.
    default:
      return conflux_process_switch_command(circ, layer_hint, msg);
  }
}

}  // namespace

// Takes messages that are already in order, both those coming directly from
// connection_edge_process_relay_cell and those released from a set's queue. It chooses between the
// path for streams that are not open and the general dispatcher.
int connection_edge_process_ordered_relay_cell(const relay_msg_t *msg,
                                               circuit_t *circ,
                                               edge_connection_t *conn,
                                               crypt_path_t *layer_hint) {
  // Comes before any decision about the stream, so the padding machines are told of messages that
  // are dropped or refused further on too.
  circpad_deliver_recognized_relay_cell_events(circ, msg->command,
                                               layer_hint);
  bool optimistic = false;
  // A message without a stream skips this block and goes to the dispatcher, which passes the null
  // CONN on to the handlers that take one.
  if (conn && !stream_is_open(conn)) {
    if (is_optimistic_data(msg, conn)) {
      optimistic = true;
    } else if (msg->stream_id == 0 && msg->command == RELAY_COMMAND_DATA) {
      log_warn(LD_BUG,
               "Somehow I had a connection that matched a data cell with "
               "stream ID 0.");
    } else {
      // Takes everything else for a stream that is not open, such as CONNECTED for a waiting
      // client stream, and also DATA that reaches a client stream too early. These messages bypass
      // handle_relay_msg and its padding check.
      return connection_edge_process_relay_cell_not_open(msg, circ, conn,
                                                         layer_hint);
    }
  }
  return handle_relay_msg(msg, circ, conn, layer_hint, optimistic);
}

int handle_relay_msg(const relay_msg_t *msg, circuit_t *circ,
                     edge_connection_t *conn, crypt_path_t *layer_hint,
                     bool optimistic) {
  // A hop is given only at an origin, so its presence selects the log domain.
  const log_domain_mask_t domain = layer_hint ? LD_APP : LD_EDGE;
  // A result of 0 means the padding code consumed the message. The check must precede the switch,
  // because DROP, PADDING_NEGOTIATE and PADDING_NEGOTIATED have no case there and depend on being
  // taken here.
  if (circpad_check_received_cell(msg, circ, layer_hint) == 0) {
    log_debug(domain, "Cell handled as circuit padding");
    return 0;
  }
  switch (msg->command) {
    case RELAY_COMMAND_BEGIN:
    case RELAY_COMMAND_BEGIN_DIR:
      return relay_handle_begin(msg, circ, conn, layer_hint, domain);
    case RELAY_COMMAND_DATA:
      return relay_handle_data(msg, circ, conn, layer_hint, optimistic,
                               domain);
    case RELAY_COMMAND_END:
      return relay_handle_end(msg, circ, conn, layer_hint, domain);
    case RELAY_COMMAND_CONNECTED:
      return relay_handle_connected(msg, circ, conn, domain);
    case RELAY_COMMAND_SENDME:
      return relay_handle_sendme(msg, circ, conn, layer_hint, domain);
    case RELAY_COMMAND_EXTEND:
    case RELAY_COMMAND_EXTEND2:
      return relay_handle_extend(msg, circ, domain);
    case RELAY_COMMAND_EXTENDED:
    case RELAY_COMMAND_EXTENDED2:
      return relay_handle_extended(msg, circ, layer_hint, domain);
    case RELAY_COMMAND_TRUNCATE:
      return relay_handle_truncate(msg, circ, layer_hint, domain);
    case RELAY_COMMAND_TRUNCATED:
      return relay_handle_truncated(msg, circ, layer_hint, domain);
    case RELAY_COMMAND_RESOLVE:
      return relay_handle_resolve(msg, circ, conn, layer_hint, domain);
    case RELAY_COMMAND_RESOLVED:
      return relay_handle_resolved(msg, circ, conn, layer_hint, domain);
    case RELAY_COMMAND_CONFLUX_LINK:
    case RELAY_COMMAND_CONFLUX_LINKED:
    case RELAY_COMMAND_CONFLUX_LINKED_ACK:
    case RELAY_COMMAND_CONFLUX_SWITCH:
      return handle_multipath(msg, circ, layer_hint);
    case RELAY_COMMAND_XOFF:
    case RELAY_COMMAND_XON:
      return relay_handle_flow_control(msg, circ, conn, layer_hint);
    // Not yet an unknown command: the onion service range is tested after the switch.
    default:
      break;
  }
  // The onion service code reports nothing back through this call, so the result is 0 whatever it
  // makes of the message.
  if (is_onion_service_command(msg->command)) {
    rend_process_relay_cell(circ, layer_hint, msg->command, msg->length,
                            msg->body);
    return 0;
  }
  // An unknown command costs the message but not the circuit, so a peer that speaks newer commands
  // stays connected.
  log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
         "Received unknown relay command %d. Perhaps the other side is "
         "using a newer version of Vek? Dropping.",
         int(msg->command));
  return 0;
}
