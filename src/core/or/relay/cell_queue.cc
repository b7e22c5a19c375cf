/*
 * Makes, recycles and queues packed cells, and keeps a second kind of queue for pending DESTROY
 * entries. Both kinds share one pair of linked-list templates, so an entry can sit in one queue at
 * a time. A packed cell is counted from its creation until it is freed, whether queued or held by
 * a caller. Freed cells go to a bounded spare stack and leave the count, though their memory is
 * still held.
 */
#include "core/or/relay/cell_queue.h"

#include "core/or/channel/cell_wire.h"
#include "core/or/relay/relay.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/time/compat_time.h"

namespace {

// Packed cells alive; their memory is what the queues are charged.
uint64_t total_cells_allocated = 0;

// Freed cells kept for the next ones: a relayed cell is made and freed
// once per hop, and the allocator's round trip cost more than the copy.
// Bounded, so that memory still returns once a burst has passed.
constexpr size_t SPARE_CELLS_MAX = 256;
packed_cell_t *spare_cells[SPARE_CELLS_MAX];
size_t n_spare_cells = 0;

// Both queues are singly linked FIFOs with head, tail and count.
template <class Queue, class Entry>
void fifo_push(Queue *queue, Entry *entry) {
  entry->next = nullptr;
  // A null tail means an empty queue, so head and tail must always become null together.
  if (queue->tail)
    queue->tail->next = entry;
  else
    queue->head = entry;
  queue->tail = entry;
  ++queue->n;
}

template <class Queue>
auto fifo_pop(Queue *queue) -> decltype(queue->head) {
  auto *entry = queue->head;
  if (!entry)
    return nullptr;
  queue->head = entry->next;
  // Without this reset, the next push would link its entry behind one that has already left the
  // queue.
  if (!queue->head)
    queue->tail = nullptr;
  --queue->n;
  entry->next = nullptr;
  return entry;
}

// The body is plain char, which may be signed; read that way, a byte of 0x80 or more would spoil
// the id arithmetic.
const uint8_t *body_of(const packed_cell_t *cell) {
  return reinterpret_cast<const uint8_t *>(cell->body);
}

}  // namespace

packed_cell_t *packed_cell_new(void) {
  ++total_cells_allocated;
  if (n_spare_cells == 0)
    return static_cast<packed_cell_t *>(vek_malloc_zero(sizeof(packed_cell_t)));
  // A spare still holds its old body, link and stamp, so it is zeroed to match a fresh allocation.
  packed_cell_t *cell = spare_cells[--n_spare_cells];
  *cell = packed_cell_t{};
  return cell;
}

void packed_cell_free_(packed_cell_t *cell) {
  if (!cell)
    return;
  // The check keeps an unmatched free from wrapping the unsigned count to a huge value.
  if (!BUG(total_cells_allocated == 0))
    --total_cells_allocated;
  if (n_spare_cells < SPARE_CELLS_MAX)
    spare_cells[n_spare_cells++] = cell;
  else
    vek_free(cell);
}

uint64_t packed_cells_allocated(void) { return total_cells_allocated; }

size_t packed_cell_mem_cost(void) { return sizeof(packed_cell_t); }

void cell_queue_init(cell_queue_t *queue) { *queue = cell_queue_t{}; }

void cell_queue_clear(cell_queue_t *queue) {
  while (packed_cell_t *cell = cell_queue_pop(queue))
    packed_cell_free(cell);
}

void cell_queue_append(cell_queue_t *queue, packed_cell_t *cell) {
  // Stamped on entry to the queue, not at creation, so the stamp measures waiting time alone.
  cell->inserted_timestamp = monotime_coarse_get_stamp();
  fifo_push(queue, cell);
}

void cell_queue_append_packed_copy(cell_queue_t *queue, const cell_t *cell,
                                   bool wide_circ_ids) {
  packed_cell_t *packed = packed_cell_new();
  cell_pack(reinterpret_cast<uint8_t *>(packed->body), cell, wide_circ_ids);
  cell_queue_append(queue, packed);
}

packed_cell_t *cell_queue_pop(cell_queue_t *queue) { return fifo_pop(queue); }

uint8_t packed_cell_get_command(const packed_cell_t *cell, bool wide_circ_ids) {
  return body_of(cell)[wide_circ_ids ? 4 : 2];
}

uint32_t packed_cell_get_circid(const packed_cell_t *cell, bool wide_circ_ids) {
  const uint8_t *b = body_of(cell);
  // Ids are big-endian: bytes 80 00 00 05 give 0x80000005 when wide, and 12 34 give 0x1234 when
  // narrow.
  if (wide_circ_ids)
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 |
           b[3];
  return uint32_t(b[0]) << 8 | b[1];
}

void destroy_cell_queue_init(destroy_cell_queue_t *queue) {
  *queue = destroy_cell_queue_t{};
}

// DESTROY entries bypass the spare stack and the packed-cell count, going straight back to the
// allocator.
void destroy_cell_queue_clear(destroy_cell_queue_t *queue) {
  while (destroy_cell_t *cell = destroy_cell_queue_pop(queue))
    vek_free(cell);
}

void destroy_cell_queue_append(destroy_cell_queue_t *queue, uint32_t circid,
                               uint8_t reason) {
  auto *cell =
      static_cast<destroy_cell_t *>(vek_malloc_zero(sizeof(destroy_cell_t)));
  cell->circid = circid;
  cell->reason = reason;
  cell->timestamp = monotime_coarse_get_stamp();
  fifo_push(queue, cell);
}

destroy_cell_t *destroy_cell_queue_pop(destroy_cell_queue_t *queue) {
  return fifo_pop(queue);
}
