// RELAY and RELAY_EARLY cells: the direction they travel on their circuit,
// the RELAY_EARLY budget, and the hand-over to the relay-cell layer.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/safelogging.h"
#include "core/mainloop/cell_stats.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/channel/command_internal.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "feature/control/control_events.h"
#include "feature/stats/rephist.h"
#include "lib/log/log.h"

namespace {

void count_read_cell(origin_circuit_t *circ) {
  constexpr uint32_t max = std::numeric_limits<uint32_t>::max();
  // Adds with a ceiling: the room left is compared instead of the sum, which would wrap in 32
  // bits. With 100 left below the maximum and a payload larger than that, the counter stops at the
  // maximum instead of restarting near zero.
  circ->n_read_circ_bw = max - circ->n_read_circ_bw < CELL_PAYLOAD_SIZE
                             ? max
                             : circ->n_read_circ_bw + CELL_PAYLOAD_SIZE;
}

// Whether CELL came from the client side of relay circuit CIRC.
bool from_previous_hop(const circuit_t *circ, const cell_t *cell,
                       const channel_t *chan) {
  // This test has to come first: our own circuits have no previous hop, and the cast below is
  // valid only for relay circuits.
  if (CIRCUIT_IS_ORIGIN(circ))
    return false;
  const or_circuit_t *or_circ = CONST_TO_OR_CIRCUIT(circ);
  // Circuit ids are unique only within one channel, so an equal id alone proves nothing; the next
  // hop's channel may use the same number.
  return or_circ->p_chan == chan && or_circ->p_circ_id == cell->circ_id;
}

// A RELAY_EARLY travelling toward the client is never legitimate.
void refuse_inbound_relay_early(circuit_t *circ, const cell_t *cell) {
  log_warn(LD_OR,
           "Received an inbound RELAY_EARLY cell on circuit %u. Closing "
           "circuit. Please report this event, along with the following "
           "message.",
           unsigned(cell->circ_id));
  if (CIRCUIT_IS_ORIGIN(circ)) {
    origin_circuit_t *origin = TO_ORIGIN_CIRCUIT(circ);
    circuit_log_path(LOG_WARN, LD_OR, origin);
    // The caller returns right after this function and skips its own bandwidth reports, so the
    // final usage has to be reported here.
    control_event_circ_bandwidth_used_for_circ(origin);
  } else if (circ->n_chan) {
    log_warn(LD_OR, " upstream=%s", channel_describe_peer(circ->n_chan));
  }
  circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
}

// Counts a rendezvous cell for the onion-service statistics.
void note_rendezvous_cell(const circuit_t *circ) {
  if (!get_options()->HiddenServiceStatistics_ || CIRCUIT_IS_ORIGIN(circ))
    return;
  const or_circuit_t *or_circ = CONST_TO_OR_CIRCUIT(circ);
  if (!or_circ->counts_for_hs_stats)
    return;
  // One CREATE_FAST on either half of the rendezvous is enough to count the cell as legacy. A
  // circuit not yet spliced has a null rend_splice and is judged by its own flag alone.
  const bool legacy = or_circ->used_create_fast ||
                      (or_circ->rend_splice &&
                       or_circ->rend_splice->used_create_fast);
  rep_hist_seen_new_rp_cell(legacy);
}

}  // namespace

// Works out the direction from the side the cell arrived on, charges or refuses RELAY_EARLY, then
// lets the relay layer process the cell. For our own circuits it also compares the byte counters
// before and after, to notice cells that achieved nothing.
void command_process_relay_cell(cell_t *cell, channel_t *chan) {
  ++stats_n_relay_cells_processed;
  circuit_t *circ = circuit_get_by_circid_channel(cell->circ_id, chan);
  if (!circ) {
    log_debug(LD_OR, "unknown circuit %u on connection from %s. Dropping.",
              unsigned(cell->circ_id), channel_describe_peer(chan));
    return;
  }
  // The onionskin of such a circuit is still waiting to be answered, so there are no shared keys
  // yet to process a relay cell with.
  if (circ->state == CIRCUIT_STATE_ONIONSKIN_PENDING) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "circuit in create_wait. Closing.");
    circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
    return;
  }
  origin_circuit_t *origin = nullptr;
  // Taken before the cell is processed, for the comparison at the end. A non-null origin also
  // serves below as the mark of one of our own circuits.
  uint32_t delivered_before = 0, overhead_before = 0;
  if (CIRCUIT_IS_ORIGIN(circ)) {
    origin = TO_ORIGIN_CIRCUIT(circ);
    channel_timestamp_client(chan);
    // Counted before processing, so the total includes cells that are later refused or dropped.
    count_read_cell(origin);
    delivered_before = origin->n_delivered_read_circ_bw;
    overhead_before = origin->n_overhead_read_circ_bw;
  }

  // Inbound is the default: it covers everything on our own circuits and whatever a relay circuit
  // gets from its next hop.
  cell_direction_t direction = CELL_DIRECTION_IN;
  if (from_previous_hop(circ, cell, chan)) {
    direction = CELL_DIRECTION_OUT;
    if (cell->command == CELL_RELAY_EARLY) {
      or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
      // Testing before the decrement keeps the budget from going below zero. With 1 left, the next
      // RELAY_EARLY passes and leaves 0, and the one after it closes the circuit.
      if (or_circ->relay_early_left == 0) {
        log_fn(get_protocol_warning_severity_level(), LD_OR,
               "Received too many RELAY_EARLY cells on circ %u from %s.  "
               "Closing circuit.",
               unsigned(cell->circ_id),
               safe_str_opts(nullptr, channel_describe_peer(chan)));
        circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
        return;
      }
      --or_circ->relay_early_left;
    }
  } else if (cell->command == CELL_RELAY_EARLY) {
    refuse_inbound_relay_early(circ, cell);
    return;
  }

  const int r = circuit_receive_relay_cell(cell, circ, direction);
  if (r < 0) {
    log_debug(LD_PROTOCOL, "circuit_receive_relay_cell (%s) failed. Closing.",
              direction == CELL_DIRECTION_OUT ? "forward" : "backward");
    if (origin)
      control_event_circ_bandwidth_used_for_circ(origin);
    // A handler may have closed the circuit itself before it failed (a
    // peer's CONFLUX_SWITCH does); closing it twice is no news.
    if (!circ->marked_for_close)
      circuit_mark_for_close(circ, -r);
  }
  // Unchanged counters mean the cell was neither delivered nor booked as overhead, so controllers
  // are told at once. With 1000 delivered and 200 overhead both before and after, the event is
  // sent; if delivered grows to 1400, it is not.
  if (origin && origin->n_delivered_read_circ_bw == delivered_before &&
      origin->n_overhead_read_circ_bw == overhead_before)
    control_event_circ_bandwidth_used_for_circ(origin);
  // Reached after a failure too, so this relies on a circuit marked for close still being readable
  // here.
  note_rendezvous_cell(circ);
}
