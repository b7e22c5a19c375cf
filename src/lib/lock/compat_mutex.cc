// Mutexes over pthreads; every failure is a raw assertion because the
// logger itself runs under one of these locks.
#include "lib/lock/compat_mutex.h"

#include "lib/err/vekerr.h"
#include "lib/malloc/malloc.h"

namespace {

pthread_mutexattr_t attr_recursive;
bool attr_initialized = false;

void check(int rc, const char *msg) {
  if (rc != 0)
    raw_assert_unreached_msg(msg);
}

}  // namespace

void vek_locking_init(void) {
  if (attr_initialized)
    return;
  pthread_mutexattr_init(&attr_recursive);
  pthread_mutexattr_settype(&attr_recursive, PTHREAD_MUTEX_RECURSIVE);
  attr_initialized = true;
}

void vek_mutex_init(vek_mutex_t *m) {
  vek_locking_init();
  check(pthread_mutex_init(&m->mutex, &attr_recursive),
        "Error creating a mutex.");
}

void vek_mutex_init_nonrecursive(vek_mutex_t *m) {
  check(pthread_mutex_init(&m->mutex, nullptr), "Error creating a mutex.");
}

vek_mutex_t *vek_mutex_new(void) {
  auto *m = vek_new_zero<vek_mutex_t>();
  vek_mutex_init(m);
  return m;
}

vek_mutex_t *vek_mutex_new_nonrecursive(void) {
  auto *m = vek_new_zero<vek_mutex_t>();
  vek_mutex_init_nonrecursive(m);
  return m;
}

void vek_mutex_acquire(vek_mutex_t *m) {
  raw_assert(m);
  check(pthread_mutex_lock(&m->mutex), "Error locking a mutex.");
}

void vek_mutex_release(vek_mutex_t *m) {
  raw_assert(m);
  check(pthread_mutex_unlock(&m->mutex), "Error unlocking a mutex.");
}

// Taking the lock once first makes sure no other thread is still inside
// its critical section when the mutex is destroyed.
void vek_mutex_uninit(vek_mutex_t *m) {
  raw_assert(m);
  vek_mutex_acquire(m);
  vek_mutex_release(m);
  check(pthread_mutex_destroy(&m->mutex), "Error destroying a mutex.");
}

void vek_mutex_free_(vek_mutex_t *m) {
  if (!m)
    return;
  vek_mutex_uninit(m);
  vek_free(m);
}
