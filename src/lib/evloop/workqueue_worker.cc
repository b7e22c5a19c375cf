// The life of one worker thread: counting itself in, the work loop, and
// the way out.
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/workqueue_internal.h"
#include "lib/evloop/workqueue_st.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/time/compat_time.h"

namespace {

// Step 1, with the pool lock held: count in; the last to start wakes the
// starter (with everything else waiting on the condition, hence the
// broadcast).
void count_in(threadpool_t *pool) {
  int started = ++pool->n_threads_started;
  log_debug(LD_GENERAL, "Worker thread %u/%u has started [TID: %lu].",
            unsigned(started), unsigned(pool->n_threads_max),
            vek_get_thread_id());
  if (started == pool->n_threads_max)
    vek_cond_signal_all(&pool->condition);
  log_debug(LD_GENERAL, "Worker thread has entered the work loop [TID: %lu].",
            vek_get_thread_id());
}

unsigned fast_rng_draw(void *, unsigned limit) {
  return crypto_fast_rng_get_uint(get_thread_fast_rng(), limit);
}

// Takes the next job (pool lock held); NULL when every queue is empty.
workqueue_entry_t *extract_next_work(workerthread_t *thread) {
  threadpool_t *pool = thread->in_pool;
  bool nonempty[WQ_N_PRIORITIES];
  for (int i = 0; i < WQ_N_PRIORITIES; ++i)
    nonempty[i] = !pool->work[i].empty();
  int prio = workqueue_pick_priority(nonempty, thread->lower_priority_chance,
                                     fast_rng_draw, nullptr);
  if (prio < 0)
    return nullptr;
  workqueue_entry_t *ent = pool->work[prio].pop_front();
  ent->pending = false;
  return ent;
}

// Applies a pending update outside the pool lock. False ends the worker.
bool apply_update(workerthread_t *thread) {
  threadpool_t *pool = thread->in_pool;
  void *arg = nullptr;
  if (pool->update_args) {
    arg = pool->update_args[thread->index];
    pool->update_args[thread->index] = nullptr;
  }
  workqueue_reply_t (*fn)(void *, void *) = pool->update_fn;
  thread->generation = pool->generation;
  vek_mutex_release(&pool->lock);
  workqueue_reply_t r = fn ? fn(thread->state, arg) : WQ_RPL_REPLY;
  vek_mutex_acquire(&pool->lock);
  return r == WQ_RPL_REPLY;
}

// Runs one job outside the pool lock and answers it. False ends the worker.
bool run_job(workerthread_t *thread, workqueue_entry_t *job) {
  threadpool_t *pool = thread->in_pool;
  vek_mutex_release(&pool->lock);
  workqueue_reply_t r = job->fn(thread->state, job->arg);
  replyqueue_add_answered(thread->reply_queue, job);
  vek_mutex_acquire(&pool->lock);
  return r == WQ_RPL_REPLY;
}

// Steps 3-6, with the pool lock held throughout except around work and
// updates. Returns with the lock held; the thread state is freed unless a
// work or update result ended the worker.
void work_loop(workerthread_t *thread) {
  threadpool_t *pool = thread->in_pool;
  auto leave_on_shutdown = [&] {
    if (!pool->shutdown)
      return false;
    pool->free_thread_state_fn(thread->state);
    thread->state = nullptr;
    return true;
  };
  // On shutdown a worker still finishes every queued job before it leaves,
  // so their replies run and nothing queued is lost.
  for (;;) {
    if (pool->generation != thread->generation) {
      if (!apply_update(thread))
        return;
      continue;
    }
    workqueue_entry_t *job = extract_next_work(thread);
    if (job) {
      if (!run_job(thread, job))
        return;
      continue;
    }
    if (leave_on_shutdown())
      return;
    if (vek_cond_wait(&pool->condition, &pool->lock, nullptr) < 0)
      log_warn(LD_GENERAL, "Fail vek_cond_wait.");
  }
}

// Step 7: count out and let go of the pool lock. The alive count drops
// last: after it the pool may be freed.
void leave(threadpool_t *pool) {
  int max = pool->n_threads_max;
  log_debug(LD_GENERAL, "Worker thread %u/%u has exited [TID: %lu].",
            unsigned(max - pool->n_threads_started + 1), unsigned(max),
            vek_get_thread_id());
  --pool->n_threads_started;
  vek_mutex_release(&pool->lock);
  pool->n_threads_alive.fetch_sub(1);
}

}  // namespace

int workqueue_pick_priority(const bool nonempty[3], unsigned chance,
                            unsigned (*draw)(void *ctx, unsigned limit),
                            void *ctx) {
  int picked = -1;
  for (int i = WQ_PRI_HIGH; i <= WQ_PRI_LOW; ++i) {
    if (!nonempty[i])
      continue;
    picked = i;
    if (draw(ctx, chance) != 0)
      break;
  }
  return picked;
}

void worker_thread_main(void *arg) {
  auto *thread = static_cast<workerthread_t *>(arg);
  threadpool_t *pool = thread->in_pool;
  vek_mutex_acquire(&pool->lock);
  count_in(pool);
  work_loop(thread);
  // The generator this thread may have made is its own to free.
  destroy_thread_fast_rng();
  leave(pool);
}
