// Appending cells to circuit queues under the queue limits, stopping or
// restarting the streams that feed a queue at its watermarks, and telling
// the multiplexers how many cells each circuit has queued.
#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/or/relay/cell_queue.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/dos/dos.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/sched/scheduler.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

constexpr int32_t CELL_QUEUE_SIZE_DEFAULT = 2500;
constexpr int32_t CELL_QUEUE_SIZE_MIN = 50;
constexpr int32_t CELL_QUEUE_SIZE_MAX = INT32_MAX;

// The queue of CIRC toward DIRECTION.
cell_queue_t *queue_toward(circuit_t *circ, cell_direction_t direction) {
  if (direction == CELL_DIRECTION_OUT)
    return &circ->n_chan_cells;
  return &TO_OR_CIRCUIT(circ)->p_chan_cells;
}

// The first of the streams feeding CIRC's queue toward its n_chan
// (TOWARD_N_CHAN) or its p_chan: an origin's client streams feed the
// former, a relay's exit streams the latter.
edge_connection_t *streams_feeding(circuit_t *circ, bool toward_n_chan) {
  if (toward_n_chan)
    return CIRCUIT_IS_ORIGIN(circ) ? TO_ORIGIN_CIRCUIT(circ)->p_streams
                                   : nullptr;
  return TO_OR_CIRCUIT(circ)->n_streams;
}

void set_streams_blocked(circuit_t *circ, edge_connection_t *streams,
                         bool block, uint16_t stream_id) {
  // A multipath set sends on another leg while this one is full.
  if (circ->conflux && conflux_can_send(circ->conflux) == block)
    return;
  for (edge_connection_t *edge = streams; edge; edge = edge->next_stream) {
    connection_t *conn = &edge->base_;
    if (stream_id && edge->stream_id != stream_id)
      continue;
    if (!conn->read_event || edge->xoff_received || conn->marked_for_close)
      continue;
    if (block && connection_is_reading(conn))
      connection_stop_reading(conn);
    else if (!block && !connection_is_reading(conn))
      connection_start_reading(conn);
  }
}

// Refuses a cell for a queue at its LIMIT; always -1.
int refuse_full_queue(circuit_t *circ, cell_direction_t direction,
                      int limit) {
  const bool out = direction == CELL_DIRECTION_OUT;
  if (out && !CIRCUIT_IS_ORIGIN(circ)) {
    ++stats_n_circ_max_cell_outq_reached;
    dos_note_circ_max_outq(TO_OR_CIRCUIT(circ)->p_chan);
  }
  log_fn(get_protocol_warning_severity_level(), LD_CIRC,
         "%s circuit has %d cells in its queue, maximum allowed is %d. "
         "Closing circuit for safety reasons.",
         out ? "Outbound" : "Inbound", queue_toward(circ, direction)->n,
         limit);
  ++stats_n_circ_max_cell_reached;
  return -1;
}

}  // namespace

int32_t max_circuit_cell_queue_size = CELL_QUEUE_SIZE_DEFAULT;
int32_t max_circuit_cell_queue_size_out = CELL_QUEUE_SIZE_DEFAULT;
int32_t cell_queue_highwatermark = 256;
int32_t cell_queue_lowwatermark = 10;
uint64_t stats_n_circ_max_cell_reached = 0;
uint64_t stats_n_circ_max_cell_outq_reached = 0;

void relay_consensus_has_changed(const networkstatus_t *ns) {
  max_circuit_cell_queue_size = networkstatus_get_param(
      ns, "circ_max_cell_queue_size", CELL_QUEUE_SIZE_DEFAULT,
      CELL_QUEUE_SIZE_MIN, CELL_QUEUE_SIZE_MAX);
  max_circuit_cell_queue_size_out = networkstatus_get_param(
      ns, "circ_max_cell_queue_size_out", max_circuit_cell_queue_size,
      CELL_QUEUE_SIZE_MIN, CELL_QUEUE_SIZE_MAX);
}

void set_circuit_blocked_on_chan(circuit_t *circ, channel_t *chan, bool block,
                                 uint16_t stream_id) {
  const bool toward_n_chan = circ->n_chan == chan;
  if (toward_n_chan) {
    circ->blocked_on_n_chan = block;
  } else {
    vek_assert(!CIRCUIT_IS_ORIGIN(circ));
    circ->blocked_on_p_chan = block;
  }
  set_streams_blocked(circ, streams_feeding(circ, toward_n_chan), block,
                      stream_id);
}

int append_cell_to_circuit_queue(circuit_t *circ, channel_t *chan,
                                 cell_t *cell, cell_direction_t direction,
                                 uint16_t stream_id) {
  if (circ->marked_for_close)
    return 0;
  const bool out = direction == CELL_DIRECTION_OUT;
  cell_queue_t *queue = queue_toward(circ, direction);
  const int limit =
      out ? max_circuit_cell_queue_size_out : max_circuit_cell_queue_size;
  if (queue->n >= limit)
    return refuse_full_queue(circ, direction, limit);

  cell_queue_append_packed_copy(queue, cell, chan->wide_circ_ids);
  // Above the memory ceiling the loop breaks to reclaim; a circuit marked
  // meanwhile takes no part in the rest.
  if (cell_queues_check_reclaim_impl(false) && circ->marked_for_close)
    return 0;

  const bool blocked = out ? circ->blocked_on_n_chan : circ->blocked_on_p_chan;
  if (!blocked && queue->n >= cell_queue_highwatermark)
    set_circuit_blocked_on_chan(circ, chan, true, 0);
  else if (blocked && stream_id)
    // A stream that joined while the queue was long may still be reading.
    set_circuit_blocked_on_chan(circ, chan, true, stream_id);

  update_circuit_on_cmux(circ, direction);
  if (queue->n == 1)
    log_debug(LD_GENERAL, "Made a circuit active.");
  scheduler_channel_has_waiting_cells(chan);
  return 1;
}

void circuit_clear_cell_queue(circuit_t *circ, channel_t *chan) {
  cell_direction_t direction = CELL_DIRECTION_OUT;
  if (circ->n_chan != chan) {
    vek_assert(!CIRCUIT_IS_ORIGIN(circ));
    vek_assert(TO_OR_CIRCUIT(circ)->p_chan == chan);
    direction = CELL_DIRECTION_IN;
  }
  cell_queue_clear(queue_toward(circ, direction));
  if (chan->cmux && circuitmux_is_circuit_attached(chan->cmux, circ))
    update_circuit_on_cmux(circ, direction);
}

void update_circuit_on_cmux_(circuit_t *circ, cell_direction_t direction,
                             const char *file, int lineno) {
  vek_assert(circ);
  channel_t *chan = direction == CELL_DIRECTION_OUT
                        ? circ->n_chan
                        : TO_OR_CIRCUIT(circ)->p_chan;
  circuitmux_t *cmux = chan ? chan->cmux : nullptr;
  if (!cmux || !circuitmux_is_circuit_attached(cmux, circ)) {
    log_warn(LD_BUG, "called on non-attached circuit from %s:%d", file,
             lineno);
    return;
  }
  vek_assert(circuitmux_attached_circuit_direction(cmux, circ) == direction);
  circuitmux_set_num_cells(
      cmux, circ, static_cast<unsigned>(queue_toward(circ, direction)->n));
}
