// Threads, condition variables, thread-local slots and the CPU count.
//
// Threads are detached and start with every signal blocked, so signals reach
// only the main thread. Condition waits time out against the monotonic
// clock, so a change of the wall clock cannot stretch or cut them. The
// threads subsystem initialises this module on the main thread before any
// worker starts, which also records that thread as the main thread.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include "lib/lock/compat_mutex.h"

// Threads.
// Initialises threading (once) and records the caller as the main thread.
void vek_threads_init(void);
// Starts a detached thread running FUNC(DATA). Returns 0, or -1 when the
// thread could not be created (DATA is then still the caller's).
int spawn_func(void (*func)(void *), void *data);
// Ends the calling thread.
[[noreturn]] void spawn_exit(void);
// An identifier of the calling thread.
unsigned long vek_get_thread_id(void);
// Records the calling thread as the main thread / tests whether it is.
void set_main_thread(void);
int in_main_thread(void);

// Condition variables.
struct vek_cond_t {
  pthread_cond_t cond;
};
// A new condition variable, or NULL (reported as a bug) when the platform
// refuses one. Free with vek_cond_free.
vek_cond_t *vek_cond_new(void);
// Initialises COND in place; 0 or -1.
int vek_cond_init(vek_cond_t *cond);
// Destroys COND in place / destroys and frees it (NULL accepted).
void vek_cond_uninit(vek_cond_t *cond);
void vek_cond_free_(vek_cond_t *cond);
inline void vek_cond_free(vek_cond_t *&cond) {
  vek_cond_free_(cond);
  cond = nullptr;
}
// Waits on COND, releasing MUTEX (held by the caller) meanwhile, for at most
// TV (relative; NULL waits without limit). Returns 0 when woken, 1 on
// timeout, -1 on error; MUTEX is held again in every case. Spurious wakeups
// return 0: callers re-check their condition.
int vek_cond_wait(vek_cond_t *cond, vek_mutex_t *mutex,
                  const struct timeval *tv);
void vek_cond_signal_one(vek_cond_t *cond);
void vek_cond_signal_all(vek_cond_t *cond);

// Thread-local slots: one pointer per thread, NULL until set. Values are not
// freed when a thread ends; their owner frees them.
struct vek_threadlocal_t {
  pthread_key_t key;
};
int vek_threadlocal_init(vek_threadlocal_t *slot);  // 0 or -1
void vek_threadlocal_destroy(vek_threadlocal_t *slot);
void *vek_threadlocal_get(vek_threadlocal_t *slot);
void vek_threadlocal_set(vek_threadlocal_t *slot, void *value);

// The number of usable CPUs (at most 128), or -1 when it cannot be told.
// Computed once and cached; logs when fewer CPUs are online than exist and
// when the count was capped.
int compute_num_cpus(void);
