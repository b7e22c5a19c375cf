// Relay cells arriving on circuits: one layer comes off, then the cell is
// either recognised (decoded in place and delivered) or passed on unread
// toward the next channel in its direction.
#include "app/config/config.h"
#include "core/mainloop/cell_stats.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/padding/circuitpadding.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_crypto_circuit.h"
#include "feature/client/circpathbias.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Records how the channel a relay cell arrived on is used, for link
// padding.
void update_channel_usage(circuit_t *circ, const cell_t *cell) {
  // On an origin circuit the usage moves only from full circuits to user traffic; with any other
  // current value it stays as it is.
  if (CIRCUIT_IS_ORIGIN(circ)) {
    if (BUG(!circ->n_chan))
      return;
    if (cell->command == CELL_RELAY &&
        circ->n_chan->channel_usage == CHANNEL_USED_FOR_FULL_CIRCS)
      circ->n_chan->channel_usage = CHANNEL_USED_FOR_USER_TRAFFIC;
    return;
  }
  channel_t *p_chan = TO_OR_CIRCUIT(circ)->p_chan;
  if (BUG(!p_chan))
    return;
  // One-hop circuits from clients do not count.
  if (channel_is_client(p_chan) && !circ->n_chan)
    return;
  // A RELAY_EARLY cell can only raise the usage, because of the less-than test, while a plain
  // RELAY cell sets user traffic whatever was there before.
  if (cell->command == CELL_RELAY_EARLY) {
    if (p_chan->channel_usage < CHANNEL_USED_FOR_FULL_CIRCS)
      p_chan->channel_usage = CHANNEL_USED_FOR_FULL_CIRCS;
  } else if (cell->command == CELL_RELAY) {
    p_chan->channel_usage = CHANNEL_USED_FOR_USER_TRAFFIC;
  }
}

// Decodes the message, finds its stream and hands both to the edge code, whose result is returned.
// A negative value is a negated circuit close reason.
int deliver_recognized(cell_t *cell, circuit_t *circ,
                       cell_direction_t direction, crypt_path_t *layer_hint) {
  const int severity = get_protocol_warning_severity_level();
  if (CIRCUIT_IS_ORIGIN(circ))
    vek_assert(layer_hint);
  relay_msg_t msg;
  // The message is decoded in place, so the cell must stay alive and unchanged until the handlers
  // below are done with msg.
  if (relay_msg_decode_cell_in_place(circuit_get_relay_format(circ, layer_hint),
                                     cell, &msg) < 0) {
    log_fn(severity, LD_PROTOCOL, "Received undecodable relay cell");
    return -END_CIRC_REASON_VEKPROTOCOL;
  }
  // On a path bias test circuit the cell stops here whatever the probe check says, and never
  // reaches the stream lookup.
  if (circ->purpose == CIRCUIT_PURPOSE_PATH_BIAS_TESTING) {
    if (pathbias_check_probe_response(circ, &msg) == -1)
      pathbias_count_valid_cells(circ, &msg);
    return 0;
  }
  edge_connection_t *conn = relay_lookup_conn(circ, &msg, direction,
                                              layer_hint);
  ++stats_n_relay_cells_delivered;
  // The direction decides what the edge code sees as the hop: null for a cell moving away from the
  // origin, layer_hint for one arriving at it.
  if (direction == CELL_DIRECTION_OUT) {
    log_debug(LD_OR, "Sending away from origin.");
    const int r = connection_edge_process_relay_cell(&msg, circ, conn,
                                                     nullptr);
    if (r < 0)
      log_fn(severity, LD_PROTOCOL,
             "connection_edge_process_relay_cell (away from origin) failed.");
    return r;
  }
  log_debug(LD_OR, "Sending to origin.");
  const int r = connection_edge_process_relay_cell(&msg, circ, conn,
                                                   layer_hint);
  // A protocol violation is still returned to the caller, but does not get this warning.
  if (r < 0 && r != -END_CIRC_REASON_VEKPROTOCOL)
    log_warn(LD_OR, "connection_edge_process_relay_cell (at origin) failed.");
  return r;
}

// At a rendezvous point: a cell from one client continues on the spliced
// circuit toward the other.
int relay_across_rendezvous(cell_t *cell, or_circuit_t *or_circ) {
  or_circuit_t *splice = or_circ->rend_splice;
  vek_assert(or_circ->base_.purpose == CIRCUIT_PURPOSE_REND_POINT_JOINED);
  vek_assert(splice->base_.purpose == CIRCUIT_PURPOSE_REND_POINT_JOINED);
  cell->circ_id = splice->p_circ_id;
  cell->command = CELL_RELAY;
  // Re-enters the receive path on the other circuit, inbound, so that circuit's own crypto is
  // applied before pass_on sends the cell to its p_chan. The recursion goes one level deep, since
  // pass_on follows a splice only for outbound cells.
  const int r = circuit_receive_relay_cell(cell, &splice->base_,
                                           CELL_DIRECTION_IN);
  if (r < 0) {
    log_info(LD_REND, "Error relaying cell across rendezvous; closing "
             "circuits");
    return r;
  }
  return 0;
}

// A cell that ends here unrecognised: the circuit is broken.
int unrecognized_at_end(or_circuit_t *or_circ) {
  // The post-increment makes only the first such cell on a circuit log; later ones are counted
  // quietly and get the same error.
  if (or_circ->unrecognized_cells_dropped++ == 0) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Didn't recognize a cell, but circ stops here! Closing circuit. "
           "It was created %ld seconds ago.",
           long(approx_time() - or_circ->base_.created_at.tv_sec));
  }
  return -END_CIRC_REASON_VEKPROTOCOL;
}

// Picks the circuit ID and channel for the cell's direction and queues it there. Without a
// channel, an outbound cell may cross a rendezvous splice; otherwise the circuit ends here and an
// error is returned.
int pass_on(cell_t *cell, circuit_t *circ, cell_direction_t direction) {
  circpad_deliver_unrecognized_cell_events(circ, direction);
  channel_t *chan;
  if (direction == CELL_DIRECTION_OUT) {
    cell->circ_id = circ->n_circ_id;
    chan = circ->n_chan;
  } else if (CIRCUIT_IS_ORIGIN(circ)) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Dropping unrecognized inbound cell on origin circuit.");
    // Ordinary origin circuits lose the cell and carry on. A path bias test circuit is recorded as
    // failed and reports a protocol error instead.
    if (circ->purpose != CIRCUIT_PURPOSE_PATH_BIAS_TESTING)
      return 0;
    TO_ORIGIN_CIRCUIT(circ)->path_state = PATH_STATE_USE_FAILED;
    return -END_CIRC_REASON_VEKPROTOCOL;
  } else {
    cell->circ_id = TO_OR_CIRCUIT(circ)->p_circ_id;
    chan = TO_OR_CIRCUIT(circ)->p_chan;
  }
  if (chan) {
    log_debug(LD_OR, "Passing on unrecognized cell.");
    ++stats_n_relay_cells_relayed;
    // A negative result from the queue is reported to the caller as a resource limit.
    if (append_cell_to_circuit_queue(circ, chan, cell, direction, 0) < 0)
      return -END_CIRC_REASON_RESOURCELIMIT;
    return 0;
  }
  if (BUG(CIRCUIT_IS_ORIGIN(circ)))
    return -END_CIRC_REASON_VEKPROTOCOL;
  or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
  // The splice is tried only when there is no next channel, so a circuit that has been extended
  // forwards along its own path first.
  if (direction == CELL_DIRECTION_OUT && or_circ->rend_splice)
    return relay_across_rendezvous(cell, or_circ);
  return unrecognized_at_end(or_circ);
}

}  // namespace

int circuit_receive_relay_cell(cell_t *cell, circuit_t *circ,
                               cell_direction_t direction) {
  vek_assert(cell);
  vek_assert(circ);
  vek_assert(direction == CELL_DIRECTION_OUT ||
             direction == CELL_DIRECTION_IN);
  // Returns before any decryption, so a cell for a closing circuit changes neither the crypto
  // state nor the channel usage, and counts as success.
  if (circ->marked_for_close)
    return 0;
  crypt_path_t *layer_hint = nullptr;
  bool recognized = false;
  // Has to come before the choice below: it sets recognized, and layer_hint for the hop that sent
  // the cell.
  if (relay_decrypt_cell(circ, cell, direction, &layer_hint, &recognized) <
      0) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "relay crypt failed. Dropping connection.");
    return -END_CIRC_REASON_INTERNAL;
  }
  // Runs for recognised and forwarded cells alike, but not for those whose decryption failed.
  update_channel_usage(circ, cell);
  if (recognized)
    return deliver_recognized(cell, circ, direction, layer_hint);
  return pass_on(cell, circ, direction);
}
