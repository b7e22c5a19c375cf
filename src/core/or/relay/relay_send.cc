// Relay messages this node originates: leg choice, encoding, the
// RELAY_EARLY budget, encryption and queueing, then the DATA window.
#include <cstring>
#include <limits>
#include <string>

#include "core/mainloop/cell_stats.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/padding/circuitpadding.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conflux/conflux.h"
#include "core/or/conflux/conflux_util.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_crypto_circuit.h"
#include "core/or/flow/sendme.h"
#include "app/config/config.h"
#include "feature/stats/geoip_stats.h"
#include "lib/err/backtrace.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// Turns a relay message into a cell and queues it on a circuit. relay_send_command_from_edge_
// settles which circuit and hop to use, checks and encodes the body, and passes the cell to
// circuit_package_relay_cell, which encrypts and appends it. On an origin circuit the RELAY_EARLY
// budget is applied in between, because it may change the cell's command. Only after the cell is
// queued are conflux and the DATA window told about it; a cell dropped on the way returns 0 and
// skips that step.
bool is_extend(uint8_t command) {
  return command == RELAY_COMMAND_EXTEND || command == RELAY_COMMAND_EXTEND2;
}

// The commands CIRC sent in RELAY_EARLY cells, joined by ",".
std::string relay_early_commands_text(const origin_circuit_t *circ) {
  std::string text;
  for (int i = 0; i < circ->relay_early_cells_sent; ++i) {
    if (i)
      text += ',';
    text += relay_command_to_string(circ->relay_early_commands[i]);
  }
  return text;
}

// Spends one RELAY_EARLY cell of CIRC's budget on CELL when the message
// may use one, or warns when an extension finds the budget spent.
void apply_relay_early_budget(origin_circuit_t *circ, cell_t *cell,
                              uint8_t command,
                              const crypt_path_t *layer_hint) {
  // Extensions may always use the budget, and so may any message for a hop other than the first.
  // With 8 left, DATA for the third hop leaves 7, while DATA for the first hop goes out as a plain
  // RELAY cell and costs nothing.
  if (circ->relay_early_left > 0 &&
      (is_extend(command) || layer_hint != circ->cpath)) {
    cell->command = CELL_RELAY_EARLY;
    --circ->relay_early_left;
    // Reached only on the step from 1 to 0, so the padding machines hear of it once for each time
    // the budget runs out.
    if (circ->relay_early_left == 0)
      circpad_machine_event_circ_has_no_relay_early(circ);
    log_debug(LD_OR, "Sending a RELAY_EARLY cell; %d remaining.",
              int(circ->relay_early_left));
    // Bounds the write into the command log. Once the log is full, cells still spend the budget
    // but are no longer recorded.
    if (circ->relay_early_cells_sent <
        int(sizeof(circ->relay_early_commands)))
      circ->relay_early_commands[circ->relay_early_cells_sent++] = command;
  } else if (is_extend(command)) {
    // Only a warning: the cell keeps its plain RELAY command and is still sent.
    log_warn(LD_BUG,
             "Uh-oh.  We're sending a RELAY_COMMAND_EXTEND cell, but we have "
             "run out of RELAY_EARLY cells on that circuit. Commands sent "
             "before: %s",
             relay_early_commands_text(circ).c_str());
  }
}

// The bookkeeping of the origin side before a cell leaves.
void note_origin_send(origin_circuit_t *circ, cell_t *cell, uint8_t command,
                      size_t payload_len, const crypt_path_t *layer_hint) {
  if (circ->base_.n_chan)
    channel_timestamp_client(circ->base_.n_chan);
  apply_relay_early_budget(circ, cell, command, layer_hint);
  circuit_sent_valid_data(circ, uint16_t(payload_len));
}

void add_written_cell(origin_circuit_t *circ) {
  constexpr uint32_t max = std::numeric_limits<uint32_t>::max();
  // Sticks at the maximum instead of wrapping to a small number. Measuring the room left, max - n,
  // avoids an overflow in the test itself.
  circ->n_written_circ_bw = max - circ->n_written_circ_bw < CELL_PAYLOAD_SIZE
                                ? max
                                : circ->n_written_circ_bw + CELL_PAYLOAD_SIZE;
}

// The window bookkeeping after CIRC queued a message of COMMAND.
int note_queued(circuit_t *circ, uint8_t command, crypt_path_t *layer_hint) {
  if (circ->conflux)
    conflux_note_cell_sent(circ->conflux, circ, command);
  // Conflux hears of each queued command, but only DATA uses up the package window.
  if (command != RELAY_COMMAND_DATA)
    return 0;
  sendme_record_cell_digest_on_circ(circ, layer_hint);
  // A window that falls below zero closes the circuit, although this cell has already been queued.
  if (sendme_note_circuit_data_packaged(circ, layer_hint) < 0) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Circuit package window is below 0. Closing circuit.");
    circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
    return -1;
  }
  return 0;
}

// Refuses a message too long for CIRC's cell format.
bool body_fits(circuit_t *circ, crypt_path_t *layer_hint, uint8_t command,
               size_t payload_len, const char *filename, int lineno) {
  // Must run before the caller narrows the length to 16 bits: a length of 65546 would otherwise
  // become 10 and be encoded as a short message.
  if (payload_len <= circuit_max_relay_payload(circ, layer_hint, command))
    return true;
  log_warn(LD_BUG, "Tried to send a command %d of length %d in a v%d cell, "
           "from %s:%d", int(command), int(payload_len),
           int(circuit_get_relay_format(circ, layer_hint)), filename, lineno);
  circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
  return false;
}

}  // namespace

int relay_send_command_from_edge_(uint16_t stream_id, circuit_t *circ,
                                  uint8_t relay_command, const char *payload,
                                  size_t payload_len,
                                  crypt_path_t *layer_hint,
                                  const char *filename, int lineno) {
  if (circ->conflux && conflux_should_multiplex(relay_command)) {
    // May return a different leg from the one passed in. Everything below has to use the new
    // circuit.
    circ = conflux_decide_circ_for_send(circ->conflux, circ, relay_command);
    if (!circ) {
      log_warn(LD_BUG, "No circuit to send for conflux for relay command %d, "
               "called from %s:%d", int(relay_command), filename, lineno);
      return -1;
    }
    // The caller's hop belongs to the path of the circuit it passed, so it is replaced by the
    // destination hop of the chosen leg.
    layer_hint = conflux_get_destination_hop(circ);
  }
  // Comes after the leg choice, so it tests the circuit that will carry the cell.
  if (circ->marked_for_close) {
    log_debug(LD_BUG, "called on circuit that's already marked for close.");
    return -1;
  }
  const bool origin = CIRCUIT_IS_ORIGIN(circ);
  // An origin must name the hop it is sending to, while a relay has no hop to name. A caller that
  // mixes these up stops at the assertion.
  if (origin)
    vek_assert(layer_hint);
  else
    vek_assert(!layer_hint);
  if (!body_fits(circ, layer_hint, relay_command, payload_len, filename,
                 lineno))
    return -1;

  relay_msg_t msg{};
  msg.command = relay_command;
  msg.stream_id = stream_id;
  msg.length = uint16_t(payload_len);
  // The message only points at the caller's payload, which must stay valid until the cell has been
  // encoded below.
  msg.body = reinterpret_cast<const uint8_t *>(payload);
  cell_t cell;
  if (relay_msg_encode_cell(circuit_get_relay_format(circ, layer_hint), &msg,
                            &cell) < 0) {
    log_warn(LD_BUG, "Unable to encode relay cell from %s:%d", filename,
             lineno);
    circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
    return -1;
  }
  // The default command, set before note_origin_send, which may raise it to RELAY_EARLY. Setting
  // it later would undo that.
  cell.command = CELL_RELAY;
  cell_direction_t direction;
  if (origin) {
    direction = CELL_DIRECTION_OUT;
    cell.circ_id = circ->n_circ_id;
  } else {
    direction = CELL_DIRECTION_IN;
    cell.circ_id = TO_OR_CIRCUIT(circ)->p_circ_id;
  }

  log_debug(LD_OR, "delivering %d cell %s.", int(relay_command),
            origin ? "forward" : "backward");
  circpad_deliver_sent_relay_cell_events(circ, relay_command);
  if (relay_command == RELAY_COMMAND_END && circ->dir_request_id)
    geoip_change_dirreq_state(circ->dir_request_id, DIRREQ_TUNNELED,
                              DIRREQ_END_CELL_SENT);
  // Has to come before packaging, since the cell's command must be final by the time it is queued.
  if (origin)
    note_origin_send(TO_ORIGIN_CIRCUIT(circ), &cell, relay_command,
                     payload_len, layer_hint);

  const int r = circuit_package_relay_cell(&cell, circ, direction, layer_hint,
                                           stream_id, filename, lineno);
  // Three outcomes: negative closes the circuit, zero means the cell was dropped without being
  // queued, and a positive value leads to the window bookkeeping.
  if (r < 0) {
    circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
    return -1;
  }
  if (r == 0)
    return 0;
  return note_queued(circ, relay_command, layer_hint);
}

// Encrypts the cell for its direction and appends it to the queue. Cells that do not fit the
// circuit's role are logged and dropped with 0, which the sender does not treat as a failure.
int circuit_package_relay_cell(cell_t *cell, circuit_t *circ,
                               cell_direction_t direction,
                               crypt_path_t *layer_hint, uint16_t stream_id,
                               const char *filename, int lineno) {
  if (circ->marked_for_close)
    return 0;
  if (direction == CELL_DIRECTION_OUT) {
    channel_t *chan = circ->n_chan;
    if (!chan) {
      log_warn(LD_BUG, "outgoing relay cell sent from %s:%d has n_chan==NULL."
               " Dropping. Circuit is in state %s (%d), and is %smarked for "
               "close. (%s:%d, %d)", filename, lineno,
               circuit_state_to_string(circ->state), int(circ->state),
               circ->marked_for_close ? "" : "not ",
               circ->marked_for_close && circ->mark_file ? circ->mark_file
                                                         : "",
               int(circ->marked_for_close), circ->mark_reason);
      if (CIRCUIT_IS_ORIGIN(circ))
        circuit_log_path(LOG_WARN, LD_BUG, TO_ORIGIN_CIRCUIT(circ));
      log_backtrace_impl(LOG_WARN, LD_BUG, "outgoing relay cell without a "
                         "next-hop channel", vek_log);
      return 0;
    }
    // A cell originated by a relay travels only toward the origin, so an outbound one on a relay
    // circuit is dropped.
    if (!CIRCUIT_IS_ORIGIN(circ)) {
      log_warn(LD_BUG, "outgoing relay cell sent from %s:%d on non-origin "
               "circ. Dropping.", filename, lineno);
      log_backtrace_impl(LOG_WARN, LD_BUG, "outgoing relay cell on a relay "
                         "circuit", vek_log);
      return 0;
    }
    origin_circuit_t *origin = TO_ORIGIN_CIRCUIT(circ);
    // Encryption waits until every check that could drop the cell has passed, so a dropped cell
    // never touches the circuit's crypto state.
    relay_encrypt_cell_outbound(cell, origin, layer_hint);
    add_written_cell(origin);
    ++stats_n_relay_cells_relayed;
    return append_cell_to_circuit_queue(circ, chan, cell, direction,
                                        stream_id);
  }
  // The counterpart of the check above: an origin has nothing further inward to send to.
  if (CIRCUIT_IS_ORIGIN(circ)) {
    log_warn(LD_BUG, "incoming relay cell at origin circuit. Dropping.");
    assert_circuit_ok(circ);
    return 0;
  }
  or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
  // On failure nothing is counted or queued, and relay_send_command_from_edge_ closes the circuit.
  if (relay_encrypt_cell_inbound(cell, or_circ) < 0)
    return -1;
  ++stats_n_relay_cells_relayed;
  return append_cell_to_circuit_queue(circ, or_circ->p_chan, cell, direction,
                                      stream_id);
}
