/*
 * Exercises the mutex, condition, thread-spawning and thread-local wrappers with real threads. The
 * fixture's mutex guards one flag: set_flag() changes it and signals while holding the mutex, and
 * wait_for_flag() tests it again after a wakeup, so neither an early signal nor a spurious wakeup
 * can mislead a waiter. The timeout tests measure against the monotonic clock, and the last test
 * moves the main-thread role to another thread and back.
 */
#include "lib/thread/threads.h"

#include <atomic>
#include <csignal>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "lib/thread/thread_sys.h"

namespace {

double monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A mutex, a condition and a flag for handing results between threads.
class ThreadsTest : public ::testing::Test {
 public:
  void set_flag() {
    vek_mutex_acquire(m);
    flag = true;
    vek_cond_signal_all(cond);
    vek_mutex_release(m);
  }

 protected:
  void SetUp() override {
    vek_threads_init();
    m = vek_mutex_new_nonrecursive();
    cond = vek_cond_new();
    ASSERT_NE(cond, nullptr);
  }
  void TearDown() override {
    vek_cond_free(cond);
    vek_mutex_free(m);
  }
  // Waits (without limit) until the flag is set.
  int wait_for_flag() {
    int r = 0;
    vek_mutex_acquire(m);
    while (!flag && r == 0)
      r = vek_cond_wait(cond, m, nullptr);
    vek_mutex_release(m);
    return r;
  }

  vek_mutex_t *m = nullptr;
  vek_cond_t *cond = nullptr;
  bool flag = false;
};

TEST_F(ThreadsTest, ZeroTimeoutReturnsAtOnce) {
  struct timeval zero = {0, 0};
  vek_mutex_acquire(m);
  EXPECT_EQ(vek_cond_wait(cond, m, &zero), 1);
  vek_mutex_release(m);
}

TEST_F(ThreadsTest, TimeoutIsNotCutShort) {
  // Retries pass the full 300000 microseconds again, so spurious wakeups can lengthen the wait but
  // never bring it below 0.3 seconds.
  struct timeval tv = {0, 300000};
  vek_mutex_acquire(m);
  double start = monotonic_seconds();
  int r;
  // A spurious wakeup returns 0; the timeout must still come.
  while ((r = vek_cond_wait(cond, m, &tv)) == 0) {
  }
  double elapsed = monotonic_seconds() - start;
  vek_mutex_release(m);
  EXPECT_EQ(r, 1);
  EXPECT_GE(elapsed, 0.3);
}

TEST_F(ThreadsTest, MicrosecondsCarryIntoSeconds) {
  // Added to nearly any current time, 999999 microseconds overflows the sub-second part, so a
  // deadline without a carry would be wrong or refused. The 0.99 bound below leaves a little
  // slack.
  struct timeval tv = {0, 999999};
  vek_mutex_acquire(m);
  double start = monotonic_seconds();
  while (vek_cond_wait(cond, m, &tv) == 0) {
  }
  double elapsed = monotonic_seconds() - start;
  vek_mutex_release(m);
  EXPECT_GE(elapsed, 0.99);
}

TEST_F(ThreadsTest, SignalWakesWaiterWithAndWithoutTimeout) {
  std::thread signaller([this] { set_flag(); });
  EXPECT_EQ(wait_for_flag(), 0);
  signaller.join();

  // The first signaller has been joined, so no other thread can touch the flag at this point.
  flag = false;
  struct timeval long_wait = {30, 0};
  // Taken before the second thread starts: set_flag() then blocks until vek_cond_wait gives up the
  // mutex, so the signal arrives during the wait and not before it.
  vek_mutex_acquire(m);
  std::thread second([this] { set_flag(); });
  int r = 0;
  while (!flag && r == 0)
    r = vek_cond_wait(cond, m, &long_wait);
  vek_mutex_release(m);
  second.join();
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(flag);
}

TEST_F(ThreadsTest, SignalAllWakesEveryWaiter) {
  std::atomic<int> woken{0};
  auto waiter = [&] {
    EXPECT_EQ(wait_for_flag(), 0);
    ++woken;
  };
  // A waiter that gets the mutex only after set_flag() finds the flag already set and returns 0
  // without waiting, so the start order does not matter.
  std::thread a(waiter), b(waiter), c(waiter);
  set_flag();
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(woken, 3);
}

struct spawn_probe {
  ThreadsTest *test;
  // The defaults are the opposite of what the test expects, so a body that never ran would fail
  // the checks.
  bool all_blocked = false;
  bool was_main = true;
  unsigned long id = 0;
};

TEST_F(ThreadsTest, SpawnedThreadBlocksSignalsAndIsNotMain) {
  EXPECT_TRUE(in_main_thread());
  spawn_probe probe{this};
  auto body = [](void *arg) {
    auto *p = static_cast<spawn_probe *>(arg);
    sigset_t mask;
    // With a null new set the call changes nothing and only reports the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    p->all_blocked = sigismember(&mask, SIGINT) &&
                     sigismember(&mask, SIGTERM) &&
                     sigismember(&mask, SIGHUP) && sigismember(&mask, SIGUSR1);
    p->was_main = in_main_thread();
    p->id = vek_get_thread_id();
    // Comes last: the mutex inside it publishes the fields written above to the thread that waits
    // for the flag.
    p->test->set_flag();
  };
  ASSERT_EQ(spawn_func(body, &probe), 0);
  EXPECT_EQ(wait_for_flag(), 0);
  EXPECT_TRUE(probe.all_blocked);
  EXPECT_FALSE(probe.was_main);
  EXPECT_NE(probe.id, vek_get_thread_id());
}

TEST_F(ThreadsTest, ThreadLocalSlotsArePerThread) {
  vek_threadlocal_t slot;
  ASSERT_EQ(vek_threadlocal_init(&slot), 0);
  int mine = 1, theirs = 2;
  EXPECT_EQ(vek_threadlocal_get(&slot), nullptr);
  vek_threadlocal_set(&slot, &mine);
  // Starts as a non-null value, so the null seen later must really come from the other thread's
  // get.
  void *seen_there = &mine;
  std::thread other([&] {
    seen_there = vek_threadlocal_get(&slot);
    vek_threadlocal_set(&slot, &theirs);
  });
  other.join();
  EXPECT_EQ(seen_there, nullptr);
  EXPECT_EQ(vek_threadlocal_get(&slot), &mine);
  vek_threadlocal_destroy(&slot);
}

TEST(ThreadsSys, RowInitialisesAndRecordsMainThread) {
  EXPECT_STREQ(sys_threads.name, "threads");
  EXPECT_EQ(sys_threads.level, -89);
  EXPECT_TRUE(sys_threads.supported);
  bool was_main = true;
  std::thread other([&] {
    EXPECT_EQ(sys_threads.initialize(), 0);
    was_main = in_main_thread();
  });
  other.join();
  EXPECT_TRUE(was_main);  // the initialising thread becomes the main thread
  EXPECT_FALSE(in_main_thread());
  // Gives the role back to this thread, since later tests in the same process may expect it here.
  set_main_thread();
  EXPECT_TRUE(in_main_thread());
}

}  // namespace
