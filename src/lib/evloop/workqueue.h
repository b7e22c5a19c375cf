// A pool of worker threads for CPU-heavy jobs, and the reply queue that
// hands finished jobs back to the main loop.
//
// The main thread queues a job (work function, reply function, argument) at
// one of three priorities. A worker runs the work function with its own
// per-thread state; the answered job goes onto the reply queue, whose alert
// descriptor wakes the main loop, which runs the reply function on the
// main thread and frees the job. Updates (such as new keys) reach every
// worker's state between jobs through a generation counter.
//
// Ownership: the pool owns its workers, its reply queue and every queued or
// answered job; a job's argument stays the caller's (returned by
// workqueue_entry_cancel, or handed to the reply function). Jobs still
// answered but not replied to when the pool is freed are dropped without
// their reply functions.
//
// Threads: create, free, queue, cancel, update and process replies on the
// main thread. Work and update functions run on worker threads and must
// touch no main-thread objects. Locks: each pool has one non-recursive pool
// lock (queues, update state, shutdown flag, the start-up count) and one
// condition variable, always waited on with that lock; teardown waits for
// the workers through a count of live threads. Each reply queue has a
// recursive lock. The pool lock and a reply-queue lock are never held
// together, so no two locks are ever taken in opposite orders.
#pragma once

#include <cstdint>

struct threadpool_t;
struct replyqueue_t;
struct workqueue_entry_t;

enum workqueue_priority_t {
  WQ_PRI_HIGH = 0,
  WQ_PRI_MED = 1,
  WQ_PRI_LOW = 2,
};

// The result of a work or update function: WQ_RPL_REPLY keeps the worker
// running; any other value ends that worker thread.
enum workqueue_reply_t {
  WQ_RPL_REPLY = 0,
  WQ_RPL_ERROR = 1,
  WQ_RPL_SHUTDOWN = 2,
};

using workqueue_work_fn = workqueue_reply_t (*)(void *thread_state,
                                                void *arg);
using workqueue_reply_fn = void (*)(void *arg);

// The most worker threads a pool may have.
inline constexpr int MAX_THREADS = 1024;

// Starts N_THREADS workers (at most MAX_THREADS), each with the state
// NEW_THREAD_STATE_FN(ARG), and waits (up to 30 seconds) until all have
// started. The pool takes REPLYQUEUE. Returns NULL on failure (logged),
// with every started worker stopped.
threadpool_t *threadpool_new(int n_threads, replyqueue_t *replyqueue,
                             void *(*new_thread_state_fn)(void *),
                             void (*free_thread_state_fn)(void *),
                             void *arg);
// Stops the workers (each finishes its job and any still queued), then
// frees everything. Accepts NULL.
void threadpool_free_(threadpool_t *pool);
inline void threadpool_free(threadpool_t *&pool) {
  threadpool_free_(pool);
  pool = nullptr;
}
// Stops the workers (each finishes its job and any still queued), then
// runs the reply functions of every answered job, so that freeing the pool
// afterwards drops nothing. No work may be queued afterwards.
void threadpool_drain(threadpool_t *pool);

// Queues a job at PRIO (outside WQ_PRI_HIGH..WQ_PRI_LOW is fatal). The
// entry stays valid until its reply function has run or it is cancelled.
workqueue_entry_t *threadpool_queue_work_priority(threadpool_t *pool,
                                                  workqueue_priority_t prio,
                                                  workqueue_work_fn fn,
                                                  workqueue_reply_fn reply_fn,
                                                  void *arg);
workqueue_entry_t *threadpool_queue_work(threadpool_t *pool,
                                         workqueue_work_fn fn,
                                         workqueue_reply_fn reply_fn,
                                         void *arg);
// Withdraws a job still waiting: frees the entry and returns its argument.
// NULL when a worker has already taken it (the job then runs and replies).
void *workqueue_entry_cancel(workqueue_entry_t *ent);

// Gives every worker its own copy of ARG (DUP_FN(ARG), or ARG itself when
// DUP_FN is NULL) to apply with FN(state, copy) before its next job.
// Copies that no worker consumed before the next update are passed to
// FREE_FN. Returns 0.
int threadpool_queue_update(threadpool_t *pool, void *(*dup_fn)(void *),
                            workqueue_reply_t (*fn)(void *, void *),
                            void (*free_fn)(void *), void *arg);

replyqueue_t *threadpool_get_replyqueue(threadpool_t *pool);
int threadpool_get_n_threads(threadpool_t *pool);  // NULL is fatal

// Watches the reply queue from the main loop: when replies arrive, runs
// them and then CB(pool) (may be NULL). Needs the event base. Returns the
// event library's add result.
int threadpool_register_reply_event(threadpool_t *pool,
                                    void (*cb)(threadpool_t *));

// A reply queue whose alert descriptor is the first kind ALERTSOCKS_FLAGS
// allow (see lib/net/alertsock.h); NULL when none can be made.
replyqueue_t *replyqueue_new(uint32_t alertsocks_flags);
// Runs the reply functions of every answered job, in order, and frees the
// jobs.
void replyqueue_process(replyqueue_t *queue);
