// The layout of the worker pool, its jobs and its reply queue, shared by
// the files of the pool. Other modules use workqueue.h.
#pragma once

#include <atomic>

#include "lib/evloop/workqueue.h"
#include "lib/lock/compat_mutex.h"
#include "lib/net/alertsock.h"
#include "lib/thread/threads.h"

struct event;
struct workerthread_t;

inline constexpr int WQ_N_PRIORITIES = WQ_PRI_LOW + 1;

// A first-in first-out list of jobs linked through the jobs themselves, so
// that a waiting job can be withdrawn in constant time.
struct wq_list_t {
  workqueue_entry_t *head = nullptr;
  workqueue_entry_t *tail = nullptr;

  bool empty() const { return head == nullptr; }
  void push_back(workqueue_entry_t *ent);
  void remove(workqueue_entry_t *ent);
  workqueue_entry_t *pop_front();
};

struct workqueue_entry_t {
  workqueue_entry_t *prev;
  workqueue_entry_t *next;
  threadpool_t *on_pool;  // cleared when the reply is about to run
  bool pending;           // waiting in a work queue
  workqueue_priority_t priority;
  workqueue_work_fn fn;
  workqueue_reply_fn reply_fn;
  void *arg;  // the caller's
};

struct replyqueue_t {
  vek_mutex_t lock;      // recursive; guards ANSWERED
  wq_list_t answered;    // owned jobs waiting for their reply
  alert_sockets_t alert;
};

struct workerthread_t {
  int index;
  threadpool_t *in_pool;
  void *state;  // made by the pool's state constructor
  replyqueue_t *reply_queue;
  unsigned generation;  // of the last update applied
  unsigned lower_priority_chance;
};

struct threadpool_t {
  workerthread_t **threads = nullptr;  // owned records
  int n_threads = 0;
  int n_threads_max = 0;
  vek_cond_t condition;  // work, updates, shutdown, start-up confirmation
  wq_list_t work[WQ_N_PRIORITIES];

  unsigned generation = 0;
  workqueue_reply_t (*update_fn)(void *, void *) = nullptr;
  void (*free_update_arg_fn)(void *) = nullptr;
  void **update_args = nullptr;  // one per thread; NULL once consumed

  event *reply_event = nullptr;  // owned
  void (*reply_cb)(threadpool_t *) = nullptr;

  vek_mutex_t lock;  // non-recursive; guards everything above, SHUTDOWN and
                     // the start-up count
  replyqueue_t *reply_queue = nullptr;  // owned
  void *(*new_thread_state_fn)(void *) = nullptr;
  void (*free_thread_state_fn)(void *) = nullptr;
  void *new_thread_state_arg = nullptr;
  bool shutdown = false;

  // Start-up and exit bookkeeping, kept per pool so that several pools can
  // live (and be freed) in one process.
  int n_threads_started = 0;  // counted in, not yet out; guarded by LOCK
  // Threads spawned and not yet finished with the pool; the last thing a
  // worker does is lower it, so teardown may free the pool once it is 0.
  std::atomic<int> n_threads_alive{0};
};

// Runs on each worker thread; ARG is its workerthread_t.
void worker_thread_main(void *arg);
// Appends an answered job and raises the alert when the list was empty.
void replyqueue_add_answered(replyqueue_t *queue, workqueue_entry_t *ent);
// Frees QUEUE with its answered jobs, without running their replies.
void replyqueue_free_(replyqueue_t *queue);
