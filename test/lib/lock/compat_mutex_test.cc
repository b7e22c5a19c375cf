/*
 * Checks that the mutex wrapper excludes other threads and that the default kind can be taken
 * again by its holder. Ownership is probed from a second thread, because a holder's own attempt on
 * a recursive mutex would succeed and prove nothing. The remaining tests cover the scope guard,
 * exact counting under contention and the abort on a null mutex.
 */
#include "lib/lock/compat_mutex.h"

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Whether another thread could take M right now (without blocking).
bool free_for_other_thread(vek_mutex_t *m) {
  int r = -1;
  std::thread other([&] {
    r = pthread_mutex_trylock(&m->mutex);
    if (r == 0)
      pthread_mutex_unlock(&m->mutex);
  });
  // Joining first makes reading r free of a race.
  other.join();
  EXPECT_TRUE(r == 0 || r == EBUSY) << r;
  return r == 0;
}

TEST(CompatMutex, RecursiveMutexNeedsEveryRelease) {
  vek_mutex_t *m = vek_mutex_new();
  vek_mutex_acquire(m);
  vek_mutex_acquire(m);  // the same thread again: no deadlock
  EXPECT_FALSE(free_for_other_thread(m));
  vek_mutex_release(m);
  EXPECT_FALSE(free_for_other_thread(m));
  vek_mutex_release(m);
  EXPECT_TRUE(free_for_other_thread(m));
  vek_mutex_free(m);
  // vek_mutex_free also clears the caller's pointer.
  EXPECT_EQ(m, nullptr);
}

TEST(CompatMutex, NonrecursiveMutexIsNotReentrant) {
  vek_mutex_t *m = vek_mutex_new_nonrecursive();
  vek_mutex_acquire(m);
  // A trylock reports EBUSY where a second acquire would block forever.
  EXPECT_EQ(pthread_mutex_trylock(&m->mutex), EBUSY);
  vek_mutex_release(m);
  EXPECT_TRUE(free_for_other_thread(m));
  vek_mutex_free(m);
  vek_mutex_free(m);  // NULL is accepted
}

TEST(CompatMutex, GuardReleasesAtScopeEnd) {
  vek_mutex_t m;
  vek_mutex_init(&m);
  {
    vek_mutex_guard guard(&m);
    EXPECT_FALSE(free_for_other_thread(&m));
  }
  EXPECT_TRUE(free_for_other_thread(&m));
  vek_mutex_uninit(&m);
}

TEST(CompatMutex, CountsAreExactUnderContention) {
  vek_mutex_t *m = vek_mutex_new();
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      // Each round locks twice and unlocks twice at the end of the scope; 3 threads * 20000 rounds
      // give 60000.
      vek_mutex_guard outer(m);
      vek_mutex_guard inner(m);
      ++counter;
    }
  };
  std::thread a(work), b(work), c(work);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(counter, 60000);
  vek_mutex_free(m);
}

TEST(CompatMutexDeathTest, NullMutexIsRawAssertion) {
  EXPECT_DEATH(vek_mutex_acquire(nullptr), "Raw assertion failed");
  EXPECT_DEATH(vek_mutex_release(nullptr), "Raw assertion failed");
}

}  // namespace
