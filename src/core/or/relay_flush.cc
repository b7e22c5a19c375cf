// Moving cells from circuit queues and the DESTROY queue onto a channel,
// in the order its multiplexer gives.
#include <cstring>

#include "core/or/cell_queue.h"
#include "core/or/cell_st.h"
#include "core/or/channel.h"
#include "core/or/channel_st.h"
#include "core/or/circuit_st.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitmux.h"
#include "core/or/cell_wire.h"
#include "core/or/or_circuit_st.h"
#include "core/or/relay.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

// CIRC's queue toward the channel on which it is reached in DIRECTION.
static cell_queue_t *queue_toward(circuit_t *circ,
                                  cell_direction_t direction) {
  if (direction == CELL_DIRECTION_OUT)
    return &circ->n_chan_cells;
  return &TO_OR_CIRCUIT(circ)->p_chan_cells;
}

// Writes the first queued DESTROY of QUEUE to CHAN; 0, or -1 when the
// write failed.
static int flush_one_destroy(channel_t *chan, destroy_cell_queue_t *queue) {
  destroy_cell_t *dcell = destroy_cell_queue_pop(queue);
  vek_assert(dcell);
  cell_t cell;
  memset(&cell, 0, sizeof cell);
  cell.circ_id = dcell->circid;
  cell.command = CELL_DESTROY;
  cell.payload[0] = dcell->reason;
  vek_free(dcell);
  packed_cell_t *packed = packed_cell_new();
  cell_pack(reinterpret_cast<uint8_t *>(packed->body), &cell,
            chan->wide_circ_ids);
  if (channel_write_packed_cell(chan, packed) < 0)
    return -1;
  circuitmux_notify_xmit_destroy(chan->cmux);
  return 0;
}

// Writes the head of CIRC's queue toward CHAN; 1 when a cell went out, 0
// when there was none (CIRC is then closed), -1 when the write failed.
static int flush_one_circuit_cell(channel_t *chan, circuit_t *circ) {
  circuitmux_t *cmux = chan->cmux;
  cell_queue_t *queue =
      queue_toward(circ, circuitmux_attached_circuit_direction(cmux, circ));
  packed_cell_t *cell = cell_queue_pop(queue);
  if (!cell) {
    // The multiplexer counted cells that are not there: a broken circuit.
    circuitmux_set_num_cells(cmux, circ, 0);
    if (!circ->marked_for_close)
      circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
    return 0;
  }
  if (channel_write_packed_cell(chan, cell) < 0) {
    circuitmux_set_num_cells(cmux, circ, static_cast<unsigned>(queue->n));
    return -1;
  }
  circuitmux_notify_xmit_cells(cmux, circ, 1);
  circuitmux_set_num_cells(cmux, circ, static_cast<unsigned>(queue->n));
  return 1;
}

int channel_flush_from_first_active_circuit(channel_t *chan, int max) {
  vek_assert(chan);
  vek_assert(chan->cmux);
  int n_flushed = 0;
  while (n_flushed < max) {
    destroy_cell_queue_t *destroy_queue = nullptr;
    circuit_t *circ =
        circuitmux_get_first_active_circuit(chan->cmux, &destroy_queue);
    int r;
    if (destroy_queue) {
      r = flush_one_destroy(chan, destroy_queue) == 0 ? 1 : -1;
    } else if (circ) {
      r = flush_one_circuit_cell(chan, circ);
    } else {
      break;
    }
    if (r < 0) {
      channel_mark_for_close(chan);
      break;
    }
    n_flushed += r;
  }
  return n_flushed;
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
