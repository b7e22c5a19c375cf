/*
 * Packs cells into wire form and queues them on a circuit toward one of its two channels, or drops
 * what is queued there. Both paths change the queue first and then report to the circuit
 * multiplexer; appending also wakes the scheduler. The memory figures are constants here, and
 * reclaiming just clears its flag.
 */
#include "core/or/relay.h"

#include "core/or/cell_queue.h"
#include "core/or/cell_queue_st.h"
#include "core/or/cell_wire.h"
#include "core/or/channel_st.h"
#include "core/or/scheduler.h"
#include "core/or/or_circuit_st.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

// No circuit queues a cell yet: nothing is allocated and nothing leaks.
void dump_cell_pool_usage(int severity) {
  log_fn(severity, LD_MM, "%d cells allocated on %d circuits. %d cells leaked.",
         0, 0, 0);
}

uint8_t mainloop_must_free_memory = 0;

void cell_queues_reclaim_memory(void) { mainloop_must_free_memory = 0; }

int append_cell_to_circuit_queue(circuit_t *circ, channel_t *chan,
                                 cell_t *cell, cell_direction_t direction,
                                 uint16_t) {
  // Refused before a packed cell is made, so there is nothing to free; the caller keeps its own
  // cell either way.
  if (!chan)
    return -1;
  // A direction other than OUT needs an OR circuit, since p_chan_cells exists only there.
  cell_queue_t *queue = direction == CELL_DIRECTION_OUT
                            ? &circ->n_chan_cells
                            : &TO_OR_CIRCUIT(circ)->p_chan_cells;
  packed_cell_t *packed = packed_cell_new();
  cell_pack(reinterpret_cast<uint8_t *>(packed->body), cell,
            chan->wide_circ_ids);
  cell_queue_append(queue, packed);
  // The multiplexer learns the new count before the scheduler hears of waiting cells, so the
  // channel can find this circuit when it is picked.
  update_circuit_on_cmux_(circ, direction, __FILE__, __LINE__);
  scheduler_channel_has_waiting_cells(chan);
  return 1;
}

void circuit_clear_cell_queue(circuit_t *circ, channel_t *chan) {
  cell_queue_t *queue = nullptr;
  cell_direction_t direction = CELL_DIRECTION_OUT;
  // The origin check must precede the cast to an OR circuit. A channel on neither side leaves the
  // queue null, and nothing changes.
  if (circ->n_chan == chan) {
    queue = &circ->n_chan_cells;
  } else if (!CIRCUIT_IS_ORIGIN(circ) && TO_OR_CIRCUIT(circ)->p_chan == chan) {
    queue = &TO_OR_CIRCUIT(circ)->p_chan_cells;
    direction = CELL_DIRECTION_IN;
  }
  if (!queue)
    return;
  cell_queue_clear(queue);
  update_circuit_on_cmux_(circ, direction, __FILE__, __LINE__);
}

uint8_t packed_cell_get_command(const packed_cell_t *cell, bool wide_circ_ids) {
  // The command byte follows the circuit id, which takes 4 or 2 bytes.
  return uint8_t(cell->body[wide_circ_ids ? 4 : 2]);
}

size_t packed_cell_mem_cost(void) { return sizeof(packed_cell_t); }

int32_t cell_queue_highwatermark = 256;

size_t cell_queues_get_total_allocation(void) { return 0; }

void cell_queue_init(cell_queue_t *queue) { *queue = cell_queue_t{}; }

void cell_queue_clear(cell_queue_t *queue) {
  while (packed_cell_t *cell = cell_queue_pop(queue))
    packed_cell_free(cell);
}

void relay_consensus_has_changed(const networkstatus_t *) {}
