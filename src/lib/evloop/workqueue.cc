// The worker pool: start-up handshake, queueing, updates, the reply event
// and teardown. The workers themselves are in workqueue_worker.cc.
#include "lib/evloop/workqueue.h"

#include <event2/event.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/evloop/workqueue_st.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/time/compat_time.h"

namespace {

// Hands jobs and state updates to worker threads and takes their answers back through a reply
// queue. The job queues, pending flags and update generation change under the pool lock, and new
// jobs or updates signal the condition on which idle workers sleep. threadpool_new sets the reply
// queue and state functions before it spawns, because the workers are built from them. Teardown
// raises the shutdown flag, waits for the count of live threads to reach zero, and only then
// releases the lock, the records and whatever is left over.
constexpr unsigned kEvenWorkerChance = 37;
// A worker moves past a non-empty queue only when a draw limited by its chance gives zero. Odd
// workers therefore nearly always stay with the highest non-empty queue, while even ones, with 37,
// now and then pass on to lower jobs.
constexpr unsigned kOddWorkerChance = INT_MAX;
constexpr std::chrono::seconds kStartupTimeout{30};

// Fills a worker record and starts its thread. NULL when the thread cannot
// start (the record is freed; STATE stays the caller's).
workerthread_t *workerthread_new(int index, unsigned chance, void *state,
                                 threadpool_t *pool) {
  auto *thr = vek_new_zero<workerthread_t>();
  thr->index = index;
  thr->in_pool = pool;
  thr->state = state;
  thr->reply_queue = pool->reply_queue;
  thr->lower_priority_chance = chance;
  // Counted before the spawn, because the new thread lowers the count itself on its way out and
  // teardown takes zero to mean that no thread still uses the pool.
  pool->n_threads_alive.fetch_add(1);
  if (spawn_func(worker_thread_main, thr) < 0) {
    pool->n_threads_alive.fetch_sub(1);
    vek_assert_nonfatal_unreached();
    log_err(LD_GENERAL, "Can't launch worker thread.");
    vek_free(thr);
    return nullptr;
  }
  return thr;
}

// Waits (pool lock held) until every worker has counted itself in.
bool wait_for_start(threadpool_t *pool) {
  // The deadline is fixed once, so wake-ups do not extend it. Woken after 12.5 seconds, the loop
  // finds 17500000 microseconds left and waits again for 17 seconds and 500000 microseconds.
  auto deadline = std::chrono::steady_clock::now() + kStartupTimeout;
  while (pool->n_threads_started < pool->n_threads_max) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    struct timeval tv = {0, 0};
    if (left.count() > 0)
      tv = {time_t(left.count() / 1000000),
            suseconds_t(left.count() % 1000000)};
    int r = vek_cond_wait(&pool->condition, &pool->lock, &tv);
    // A wake-up from a wait begun with no time left also counts as a timeout, so repeated signals
    // cannot keep the loop going.
    if (r == 1 || (r == 0 && left.count() <= 0)) {
      log_warn(LD_GENERAL,
               "Failed to confirm worker threads' start up after timeout.");
      return false;
    }
    if (r < 0) {
      log_warn(LD_GENERAL, "Failed to confirm worker threads' start up.");
      return false;
    }
  }
  return true;
}

// Spawns the workers and waits for them, with the pool lock held except
// while waiting.
bool spawn_workers(threadpool_t *pool, int n) {
  // For n of 0 one slot is still allocated, no thread is spawned and the wait ends at once.
  pool->threads = static_cast<workerthread_t **>(
      vek_reallocarray(pool->threads, size_t(std::max(n, 1)),
                       sizeof(workerthread_t *)));
  pool->n_threads_max = n;
  log_debug(LD_GENERAL, "Starting worker threads...");
  for (int i = pool->n_threads; i < n; ++i) {
    unsigned chance = (i % 2) ? kOddWorkerChance : kEvenWorkerChance;
    void *state = pool->new_thread_state_fn(pool->new_thread_state_arg);
    workerthread_t *thr = workerthread_new(i, chance, state, pool);
    if (!thr) {
      vek_assert_nonfatal_unreached();
      pool->free_thread_state_fn(state);
      log_warn(LD_GENERAL, "Failed to confirm worker threads' start up.");
      return false;
    }
    pool->threads[i] = thr;
    // Raised only after the slot is filled, so loops up to n_threads meet valid records only.
    pool->n_threads++;
  }
  return wait_for_start(pool);
}

int threadpool_start_threads(threadpool_t *pool, int n) {
  if (BUG(n < 0))
    return -1;
  n = std::min(n, MAX_THREADS);
  vek_mutex_acquire(&pool->lock);
  bool ok = spawn_workers(pool, n);
  if (ok)
    log_debug(LD_GENERAL, "Starting worker threads finished.");
  log_debug(LD_GENERAL, "Signaled the worker threads to enter the work loop.");
  if (!ok) {
    pool->shutdown = true;
    log_debug(LD_GENERAL, "Signaled the worker threads to exit...");
  }
  vek_mutex_release(&pool->lock);
  return ok ? 0 : -1;
}

// Tells the workers to finish and waits until none is left, counting also
// the workers that have not got as far as the pool lock yet.
void threadpool_stop_threads(threadpool_t *pool) {
  vek_mutex_acquire(&pool->lock);
  if (!pool->shutdown) {
    pool->shutdown = true;
    vek_cond_signal_all(&pool->condition);
    log_debug(LD_GENERAL,
              "Signaled worker threads to exit. Waiting for them to exit...");
  }
  vek_mutex_release(&pool->lock);
  // Polled without the pool lock, which the workers need in order to finish. A worker lowers the
  // count after it has released that lock for the last time, and no signal follows.
  while (pool->n_threads_alive.load() != 0)
    vek_sleep_msec(10);
  log_debug(LD_GENERAL, "All worker threads have exited.");
}

void free_update_args(threadpool_t *pool) {
  if (!pool->update_args)
    return;
  if (pool->free_update_arg_fn) {
    for (int i = 0; i < pool->n_threads; ++i) {
      if (pool->update_args[i])
        pool->free_update_arg_fn(pool->update_args[i]);
    }
  } else {
    log_warn(LD_GENERAL,
             "Freeing pool->update_args not possible. "
             "pool->free_update_arg_fn is not set.");
  }
  vek_free(pool->update_args);
}

void free_reply_event(threadpool_t *pool) {
  if (!pool->reply_event)
    return;
  if (event_del(pool->reply_event) < 0) {
    log_warn(LD_GENERAL, "libevent error: deleting reply event failed.");
    return;
  }
  vek_event_free(pool->reply_event);
}

void reply_event_cb(evutil_socket_t, short, void *arg) {
  auto *pool = static_cast<threadpool_t *>(arg);
  // Replies run before the callback, so the callback sees their effects.
  replyqueue_process(pool->reply_queue);
  if (pool->reply_cb)
    pool->reply_cb(pool);
}

}  // namespace

threadpool_t *threadpool_new(int n_threads, replyqueue_t *replyqueue,
                             void *(*new_thread_state_fn)(void *),
                             void (*free_thread_state_fn)(void *),
                             void *arg) {
  auto *pool = new threadpool_t{};
  vek_mutex_init_nonrecursive(&pool->lock);
  if (vek_cond_init(&pool->condition) < 0) {
    vek_mutex_uninit(&pool->lock);
    delete pool;
    return nullptr;
  }
  pool->new_thread_state_fn = new_thread_state_fn;
  pool->new_thread_state_arg = arg;
  pool->free_thread_state_fn = free_thread_state_fn;
  pool->reply_queue = replyqueue;
  if (threadpool_start_threads(pool, n_threads) < 0) {
    vek_assert_nonfatal_unreached();
    threadpool_free_(pool);
    return nullptr;
  }
  return pool;
}

void threadpool_free_(threadpool_t *pool) {
  if (!pool)
    return;
  threadpool_stop_threads(pool);
  log_debug(LD_GENERAL, "Beginning to clean up...");
  vek_cond_uninit(&pool->condition);
  vek_mutex_uninit(&pool->lock);
  for (int i = 0; i < pool->n_threads; ++i)
    vek_free(pool->threads[i]);
  vek_free(pool->threads);
  free_update_args(pool);
  // Jobs left queued only when every worker ended early; nothing runs them.
  for (wq_list_t &queue : pool->work) {
    while (workqueue_entry_t *ent = queue.pop_front())
      vek_free(ent);
  }
  // The event watches a descriptor inside the reply queue, so it goes before the queue does.
  free_reply_event(pool);
  replyqueue_free_(pool->reply_queue);
  // The argument is released by the same function as the per-thread states, so it must be
  // something that function accepts.
  if (pool->new_thread_state_arg) {
    if (pool->free_thread_state_fn)
      pool->free_thread_state_fn(pool->new_thread_state_arg);
    else
      log_warn(LD_GENERAL,
               "Freeing pool->new_thread_state_arg not possible. "
               "pool->free_thread_state_fn is not set.");
  }
  delete pool;
  log_debug(LD_GENERAL, "Cleanup finished.");
}

void threadpool_drain(threadpool_t *pool) {
  // Once the workers are gone nobody can append another answer, so the processing that follows, on
  // the calling thread, leaves none behind. A later threadpool_free_ finds the flag set and the
  // count at zero.
  threadpool_stop_threads(pool);
  replyqueue_process(pool->reply_queue);
}

workqueue_entry_t *threadpool_queue_work_priority(threadpool_t *pool,
                                                  workqueue_priority_t prio,
                                                  workqueue_work_fn fn,
                                                  workqueue_reply_fn reply_fn,
                                                  void *arg) {
  vek_assert(((int)prio) >= WQ_PRI_HIGH && ((int)prio) <= WQ_PRI_LOW);
  auto *ent = vek_new_zero<workqueue_entry_t>();
  ent->on_pool = pool;
  ent->pending = true;
  ent->priority = prio;
  ent->fn = fn;
  ent->reply_fn = reply_fn;
  ent->arg = arg;
  vek_mutex_acquire(&pool->lock);
  pool->work[prio].push_back(ent);
  // One job needs one worker. If none is asleep the signal is not missed, since a worker looks
  // through the queues again before it waits.
  vek_cond_signal_one(&pool->condition);
  vek_mutex_release(&pool->lock);
  return ent;
}

workqueue_entry_t *threadpool_queue_work(threadpool_t *pool,
                                         workqueue_work_fn fn,
                                         workqueue_reply_fn reply_fn,
                                         void *arg) {
  return threadpool_queue_work_priority(pool, WQ_PRI_HIGH, fn, reply_fn, arg);
}

void *workqueue_entry_cancel(workqueue_entry_t *ent) {
  vek_assert(ent);
  threadpool_t *pool = ent->on_pool;
  if (!pool)
    return nullptr;
  void *cancelled = nullptr;
  vek_mutex_acquire(&pool->lock);
  // A worker clears this flag under the same lock when it takes the job, so either the worker or
  // this call gets the entry, never both. A withdrawn job whose argument was null also yields
  // null.
  if (ent->pending) {
    pool->work[ent->priority].remove(ent);
    cancelled = ent->arg;
    vek_free(ent);
  }
  vek_mutex_release(&pool->lock);
  return cancelled;
}

int threadpool_queue_update(threadpool_t *pool, void *(*dup_fn)(void *),
                            workqueue_reply_t (*fn)(void *, void *),
                            void (*free_fn)(void *), void *arg) {
  vek_mutex_acquire(&pool->lock);
  int n = pool->n_threads;
  auto **new_args =
      static_cast<void **>(vek_calloc(size_t(std::max(n, 1)), sizeof(void *)));
  // dup_fn runs with the non-recursive pool lock held, so it must not call back into functions
  // that take it. Without dup_fn all slots share one pointer, which free_fn may then receive once
  // per unconsumed slot.
  for (int i = 0; i < n; ++i)
    new_args[i] = dup_fn ? dup_fn(arg) : arg;
  void **old_args = pool->update_args;
  void (*old_free)(void *) = pool->free_update_arg_fn;
  pool->update_args = new_args;
  pool->free_update_arg_fn = free_fn;
  pool->update_fn = fn;
  // Workers compare this number with their own and then adopt it, so only the latest update
  // counts. A worker at 1 that finds 3 applies the third update once, and its copy for the second
  // is freed below.
  ++pool->generation;
  vek_cond_signal_all(&pool->condition);
  vek_mutex_release(&pool->lock);
  if (old_args) {
    // Consumed slots are null and skipped. The rest are freed after the lock is released, so
    // old_free does not hold up the workers.
    for (int i = 0; old_free && i < n; ++i) {
      if (old_args[i])
        old_free(old_args[i]);
    }
    vek_free(old_args);
  }
  return 0;
}

replyqueue_t *threadpool_get_replyqueue(threadpool_t *pool) {
  return pool->reply_queue;
}

int threadpool_get_n_threads(threadpool_t *pool) {
  vek_assert(pool);
  return pool->n_threads;
}

int threadpool_register_reply_event(threadpool_t *pool,
                                    void (*cb)(threadpool_t *)) {
  event_base *base = vek_libevent_get_base();
  vek_event_free(pool->reply_event);
  // EV_PERSIST keeps the event armed after it fires; without it only the first batch of replies
  // would wake the loop.
  pool->reply_event =
      event_new(base, pool->reply_queue->alert.read_fd, EV_READ | EV_PERSIST,
                reply_event_cb, pool);
  vek_assert(pool->reply_event);
  pool->reply_cb = cb;
  return event_add(pool->reply_event, nullptr);
}
