// Condition variables on the monotonic clock, and thread-local slots.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/thread/threads.h"

int vek_cond_init(vek_cond_t *cond) {
  memset(cond, 0, sizeof(*cond));
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr))
    return -1;
  // Must name the clock that deadline_after reads: pthread_cond_timedwait compares the deadline
  // with the condition's own clock, the realtime clock by default, so a mismatch would make the
  // timeouts meaningless.
  int r = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (r == 0)
    r = pthread_cond_init(&cond->cond, &attr);
  // The attribute object is needed only while the condition is created, so it is destroyed whether
  // or not that worked.
  pthread_condattr_destroy(&attr);
  return r ? -1 : 0;
}

vek_cond_t *vek_cond_new(void) {
  auto *cond = vek_new_zero<vek_cond_t>();
  if (BUG(vek_cond_init(cond)<0)) {
    vek_free(cond);
    return nullptr;
  }
  return cond;
}

void vek_cond_uninit(vek_cond_t *cond) {
  int r = pthread_cond_destroy(&cond->cond);
  if (r)
    log_warn(LD_GENERAL, "Error freeing condition: %s", strerror(r));
}

void vek_cond_free_(vek_cond_t *cond) {
  if (!cond)
    return;
  vek_cond_uninit(cond);
  vek_free(cond);
}

namespace {

// NOW plus TV on the monotonic clock; false when the clock cannot be read.
bool deadline_after(const struct timeval *tv, struct timespec *deadline) {
  if (clock_gettime(CLOCK_MONOTONIC, deadline) < 0)
    return false;
  deadline->tv_sec += tv->tv_sec;
  long nsec = deadline->tv_nsec + tv->tv_usec * 1000L;
  // Carries whole seconds, because pthread_cond_timedwait rejects a tv_nsec of 10^9 or more. With
  // 900000000 ns on the clock and a tv_usec of 200000, the sum 1100000000 becomes one extra second
  // and 100000000 ns.
  while (nsec >= 1000000000L) {
    nsec -= 1000000000L;
    ++deadline->tv_sec;
  }
  deadline->tv_nsec = nsec;
  return true;
}

}  // namespace

// An interrupted timed wait starts over with the full timeout.
int vek_cond_wait(vek_cond_t *cond, vek_mutex_t *mutex,
                  const struct timeval *tv) {
  for (;;) {
    int r;
    if (!tv) {
      r = pthread_cond_wait(&cond->cond, &mutex->mutex);
    } else {
      struct timespec deadline;
      // The wait has not released the mutex yet, so the caller still holds it on this return.
      if (!deadline_after(tv, &deadline))
        return -1;
      r = pthread_cond_timedwait(&cond->cond, &mutex->mutex, &deadline);
      if (r == ETIMEDOUT)
        return 1;
    }
    if (r == EINTR)
      continue;
    return r ? -1 : 0;
  }
}

void vek_cond_signal_one(vek_cond_t *cond) {
  pthread_cond_signal(&cond->cond);
}

void vek_cond_signal_all(vek_cond_t *cond) {
  pthread_cond_broadcast(&cond->cond);
}

int vek_threadlocal_init(vek_threadlocal_t *slot) {
  return pthread_key_create(&slot->key, nullptr) ? -1 : 0;
}

void vek_threadlocal_destroy(vek_threadlocal_t *slot) {
  pthread_key_delete(slot->key);
  memset(slot, 0, sizeof(*slot));
}

void *vek_threadlocal_get(vek_threadlocal_t *slot) {
  return pthread_getspecific(slot->key);
}

void vek_threadlocal_set(vek_threadlocal_t *slot, void *value) {
  int err = pthread_setspecific(slot->key, value);
  // Setting can fail, for instance when memory runs out; the process then ends, as the function
  // has no result to report it with.
  vek_assert(err == 0);
}
