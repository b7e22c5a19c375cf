// Mutexes over POSIX threads. A mutex is recursive unless created with the
// _nonrecursive forms, and every locking fault (failing to create, lock,
// unlock or destroy) ends the process through the raw assertion, so call
// sites need no checks. The logger uses these locks, so nothing here logs.
// A mutex lives as long as its owner; any thread may lock one.
#pragma once

#include <pthread.h>

struct vek_mutex_t {
  pthread_mutex_t mutex;
};

// A new, initialised (non)recursive mutex. Free with vek_mutex_free.
vek_mutex_t *vek_mutex_new(void);
vek_mutex_t *vek_mutex_new_nonrecursive(void);
// Initialises M in place.
void vek_mutex_init(vek_mutex_t *m);
void vek_mutex_init_nonrecursive(vek_mutex_t *m);
// Locks / unlocks M.
void vek_mutex_acquire(vek_mutex_t *m);
void vek_mutex_release(vek_mutex_t *m);
// Destroys M in place (it must not be held by another thread).
void vek_mutex_uninit(vek_mutex_t *m);
// Uninitialises and frees M. Accepts NULL.
void vek_mutex_free_(vek_mutex_t *m);
inline void vek_mutex_free(vek_mutex_t *&m) {
  vek_mutex_free_(m);
  m = nullptr;
}

// Creates the attribute shared by all recursive mutexes (once; the first
// vek_mutex_init does it too). Main thread, during start-up.
void vek_locking_init(void);

// Holds M for the lifetime of the guard.
class vek_mutex_guard {
 public:
  explicit vek_mutex_guard(vek_mutex_t *m) : m_(m) { vek_mutex_acquire(m_); }
  ~vek_mutex_guard() { vek_mutex_release(m_); }
  vek_mutex_guard(const vek_mutex_guard &) = delete;
  vek_mutex_guard &operator=(const vek_mutex_guard &) = delete;

 private:
  vek_mutex_t *m_;
};
