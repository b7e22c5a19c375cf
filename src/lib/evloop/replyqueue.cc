// The reply queue: answered jobs waiting for the main loop.
#include <cstring>

#include "lib/err/util_bug.h"
#include "lib/evloop/workqueue_internal.h"
#include "lib/evloop/workqueue_st.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

// Both links are overwritten, so ENT must not be on a list already.
void wq_list_t::push_back(workqueue_entry_t *ent) {
  ent->next = nullptr;
  ent->prev = tail;
  if (tail)
    tail->next = ent;
  else
    head = ent;
  tail = ent;
}

// ENT must be on this list. Where it has no neighbour on one side, the list's own head or tail is
// updated instead.
void wq_list_t::remove(workqueue_entry_t *ent) {
  (ent->prev ? ent->prev->next : head) = ent->next;
  (ent->next ? ent->next->prev : tail) = ent->prev;
  ent->prev = ent->next = nullptr;
}

workqueue_entry_t *wq_list_t::pop_front() {
  workqueue_entry_t *ent = head;
  if (ent)
    remove(ent);
  return ent;
}

replyqueue_t *replyqueue_new(uint32_t alertsocks_flags) {
  auto *queue = new replyqueue_t{};
  if (alert_sockets_create(&queue->alert, alertsocks_flags) < 0) {
    delete queue;
    return nullptr;
  }
  vek_mutex_init(&queue->lock);
  return queue;
}

void replyqueue_free_(replyqueue_t *queue) {
  if (!queue)
    return;
  // Entries still waiting are freed without their reply function being called.
  while (workqueue_entry_t *ent = queue->answered.pop_front())
    vek_free(ent);
  alert_sockets_close(&queue->alert);
  vek_mutex_uninit(&queue->lock);
  delete queue;
}

void replyqueue_add_answered(replyqueue_t *queue, workqueue_entry_t *ent) {
  vek_mutex_acquire(&queue->lock);
  // Read under the lock and before the append, so that only the change from empty to non-empty
  // alerts. Three answers added to an empty queue in a row send one alert.
  bool was_empty = queue->answered.empty();
  queue->answered.push_back(ent);
  if (was_empty)
    (void)queue->alert.alert_fn(queue->alert.write_fd);
  vek_mutex_release(&queue->lock);
}

void replyqueue_process(replyqueue_t *queue) {
  vek_assert(queue);
  // Draining must precede the popping. In the reverse order, the alert for an entry added just
  // after the loop could be swallowed, and later additions would see a non-empty queue and send
  // none.
  int r = queue->alert.drain_fn(queue->alert.read_fd);
  if (r < 0) {
    static ratelim_t warn_limit = ratelim_init(7200);
    log_fn_ratelim(&warn_limit, LOG_WARN, LD_GENERAL,
                   "Failure from drain_fd: %s", strerror(-r));
  }
  vek_mutex_acquire(&queue->lock);
  while (workqueue_entry_t *ent = queue->answered.pop_front()) {
    // The lock is dropped while the reply runs, so the reply function may itself add to this
    // queue. Such entries are picked up by the same loop.
    vek_mutex_release(&queue->lock);
    ent->on_pool = nullptr;
    if (ent->reply_fn)
      ent->reply_fn(ent->arg);
    vek_free(ent);
    vek_mutex_acquire(&queue->lock);
  }
  vek_mutex_release(&queue->lock);
}

const alert_sockets_t *replyqueue_get_alert_sockets(
    const replyqueue_t *queue) {
  return &queue->alert;
}
