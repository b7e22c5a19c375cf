/*
 * Keeps cells in arrival order until they can be sent. Packed cells and DESTROY cells share the
 * same two list templates, and both kinds are stamped with the coarse clock as they are appended.
 * Popping hands the entry to the caller, who must free it.
 */
#include "core/or/cell_queue.h"

#include "lib/malloc/malloc.h"
#include "lib/time/compat_time.h"

// Both queues are singly linked FIFOs with head, tail and count.
template <class Queue, class Entry>
static void fifo_push(Queue *queue, Entry *entry) {
  // A stale link here would make the new tail lead on to other entries.
  entry->next = nullptr;
  if (queue->tail)
    queue->tail->next = entry;
  else
    queue->head = entry;
  queue->tail = entry;
  ++queue->n;
}

template <class Queue>
static auto fifo_pop(Queue *queue) -> decltype(queue->head) {
  auto *entry = queue->head;
  if (!entry)
    return nullptr;
  queue->head = entry->next;
  // Taking the last entry must also clear the tail, or the next push would write through a pointer
  // to a cell already handed out.
  if (!queue->head)
    queue->tail = nullptr;
  --queue->n;
  entry->next = nullptr;
  return entry;
}

packed_cell_t *packed_cell_new(void) {
  return static_cast<packed_cell_t *>(vek_malloc_zero(sizeof(packed_cell_t)));
}

void packed_cell_free_(packed_cell_t *cell) { vek_free(cell); }

void cell_queue_append(cell_queue_t *queue, packed_cell_t *cell) {
  cell->inserted_timestamp = monotime_coarse_get_stamp();
  fifo_push(queue, cell);
}

packed_cell_t *cell_queue_pop(cell_queue_t *queue) { return fifo_pop(queue); }

// Overwrites the fields without freeing, so a queue that holds entries must be cleared first.
void destroy_cell_queue_init(destroy_cell_queue_t *queue) {
  *queue = destroy_cell_queue_t{};
}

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
