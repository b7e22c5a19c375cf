// Threading set-up, detached threads, the main-thread record, and the
// threads subsystem row.
#include <csignal>

#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/thread/thread_sys.h"
#include "lib/thread/threads.h"

namespace {

// Written once on the main thread during start-up, before any worker exists.
bool threads_initialized = false;
pthread_attr_t attr_detached;
pthread_t main_thread_id;

// The attribute every spawned thread gets; created once.
void threads_init_once() {
  if (threads_initialized)
    return;
  vek_locking_init();
  int ret1 = pthread_attr_init(&attr_detached);
  vek_assert(ret1 == 0);
  int ret2 =
      pthread_attr_setdetachstate(&attr_detached, PTHREAD_CREATE_DETACHED);
  vek_assert(ret2 == 0);
  threads_initialized = true;
}

struct spawn_record {
  void (*func)(void *);
  void *data;
};

// Signals are for the main thread: a worker blocks them all before running.
void *thread_trampoline(void *arg) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
  auto *rec = static_cast<spawn_record *>(arg);
  void (*func)(void *) = rec->func;
  void *data = rec->data;
  vek_free(rec);
  func(data);
  return nullptr;
}

int threads_subsys_init(void) {
  vek_threads_init();
  return 0;
}

}  // namespace

void vek_threads_init(void) {
  threads_init_once();
  set_main_thread();
}

int spawn_func(void (*func)(void *), void *data) {
  threads_init_once();
  auto *rec = vek_new_zero<spawn_record>();
  rec->func = func;
  rec->data = data;
  pthread_t thread;
  if (pthread_create(&thread, &attr_detached, thread_trampoline, rec)) {
    vek_free(rec);
    return -1;
  }
  return 0;
}

void spawn_exit(void) { pthread_exit(nullptr); }

unsigned long vek_get_thread_id(void) {
  return static_cast<unsigned long>(pthread_self());
}

void set_main_thread(void) { main_thread_id = pthread_self(); }

int in_main_thread(void) {
  return pthread_equal(main_thread_id, pthread_self()) != 0;
}

const subsys_fns_t sys_threads = {
    .name = "threads",
    .location = "src/lib/thread/compat_threads.cc",
    .supported = true,
    .level = -89,
    .initialize = threads_subsys_init,
};
