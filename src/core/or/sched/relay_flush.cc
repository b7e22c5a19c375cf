// Moving cells from circuit queues and the DESTROY queue onto a channel,
// in the order its multiplexer gives.
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/relay/cell_queue.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/channel/cell_wire.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/relay/relay.h"
#include "feature/stats/geoip_stats.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/time/compat_time.h"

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

// With CellStatistics or TestingEnableCellStatsEvent, accounts CELL's
// time in CIRC's queue toward CHAN.
static void note_cell_waiting_time(circuit_t *circ, channel_t *chan,
                                   const packed_cell_t *cell) {
  const or_options_t *options = get_options();
  if (!options->CellStatistics && !options->TestingEnableCellStatsEvent)
    return;
  const uint32_t now = monotime_coarse_get_stamp();
  const uint64_t msec_waiting = monotime_coarse_stamp_units_to_approx_msec(
      now - cell->inserted_timestamp);
  if (options->CellStatistics && !CIRCUIT_IS_ORIGIN(circ)) {
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    or_circ->total_cell_waiting_time += msec_waiting;
    ++or_circ->processed_cells;
  }
  if (options->TestingEnableCellStatsEvent) {
    auto *ent = static_cast<testing_cell_stats_entry_t *>(
        vek_malloc_zero(sizeof(testing_cell_stats_entry_t)));
    ent->command = packed_cell_get_command(cell, chan->wide_circ_ids);
    ent->waiting_time = unsigned(msec_waiting / 10) & 0x3FFFFFu;
    ent->removed = 1;
    ent->exitward = circ->n_chan == chan;
    if (!circ->cell_stat_entries)
      circ->cell_stat_entries = smartlist_new();
    smartlist_add(circ->cell_stat_entries, ent);
  }
}

// Whether both of CIRC's queues are empty.
static bool circuit_queues_empty(const circuit_t *circ) {
  if (circ->n_chan_cells.n)
    return false;
  return CIRCUIT_IS_ORIGIN(circ) ||
         CONST_TO_OR_CIRCUIT(circ)->p_chan_cells.n == 0;
}

// The queue of CIRC toward CHAN, which must be one of its channels.
static cell_queue_t *queue_toward_chan(circuit_t *circ, channel_t *chan) {
  if (circ->n_chan == chan)
    return &circ->n_chan_cells;
  vek_assert(TO_OR_CIRCUIT(circ)->p_chan == chan);
  return &TO_OR_CIRCUIT(circ)->p_chan_cells;
}

// Writes the head of CIRC's queue toward CHAN; 1 when a cell went out, 0
// when there was none (CIRC is then closed), -1 when the write failed.
static int flush_one_circuit_cell(channel_t *chan, circuit_t *circ) {
  circuitmux_t *cmux = chan->cmux;
  cell_queue_t *queue = queue_toward_chan(circ, chan);
  packed_cell_t *cell = cell_queue_pop(queue);
  if (!cell) {
    // The multiplexer counted cells that are not there: a broken circuit.
    circuitmux_set_num_cells(cmux, circ, 0);
    if (!circ->marked_for_close)
      circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
    return 0;
  }
  if (circuit_queues_empty(circ))
    circ->queues_emptied_stamp = monotime_coarse_get_stamp();
  note_cell_waiting_time(circ, chan, cell);
  if (queue->n == 0 && chan->dirreq_id)
    geoip_change_dirreq_state(chan->dirreq_id, DIRREQ_TUNNELED,
                              DIRREQ_CIRC_QUEUE_FLUSHED);
  if (channel_write_packed_cell(chan, cell) < 0) {
    circuitmux_set_num_cells(cmux, circ, static_cast<unsigned>(queue->n));
    return -1;
  }
  circuitmux_notify_xmit_cells(cmux, circ, 1);
  circuitmux_set_num_cells(cmux, circ, static_cast<unsigned>(queue->n));
  if (queue->n == 0)
    log_debug(LD_GENERAL, "Made a circuit inactive.");
  const bool blocked = circ->n_chan == chan ? circ->blocked_on_n_chan
                                            : circ->blocked_on_p_chan;
  if (blocked && queue->n <= cell_queue_lowwatermark)
    set_circuit_blocked_on_chan(circ, chan, false, 0);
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
