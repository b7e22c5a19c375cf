// The timer driver on a real event base and the monotonic clock.
#include "lib/evloop/timers.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/evloop/timer_wheel.h"
#include "lib/time/compat_time.h"

namespace {

// The timers run on the libevent base, so the base is set up first and freed last. count_cb also
// checks that the driver passes a real time, where the wheel tests pass null.
class TimersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const vek_libevent_cfg_t cfg = {0, 0};
    vek_libevent_initialize(&cfg);
    timers_initialize();
  }
  void TearDown() override {
    timers_shutdown();
    vek_libevent_free_all();
  }
  static void count_cb(vek_timer_t *, void *arg, const monotime_t *now) {
    EXPECT_FALSE(monotime_is_zero(now));
    ++*static_cast<int *>(arg);
  }
  int fired_ = 0;
};

// The timer is due at once, but its callback runs from the event loop and not inside
// timer_schedule. Freeing clears the variable.
TEST_F(TimersTest, ZeroDelayRunsInTheNextPass) {
  vek_timer_t *t = timer_new(count_cb, &fired_);
  const timeval now = {0, 0};
  timer_schedule(t, &now);
  vek_libevent_run_event_loop(vek_libevent_get_base(), 1);
  EXPECT_EQ(fired_, 1);
  timer_free(t);
  EXPECT_EQ(t, nullptr);
}

// Scheduling twice leaves one entry due after 2 ms, so a single firing is expected. A pass may end
// before the timer is due, hence the loop, bounded at 100 passes.
TEST_F(TimersTest, ShortDelayFiresOnceThenLoopWaitsForTheDriver) {
  vek_timer_t *t = timer_new(count_cb, &fired_);
  const timeval delay = {0, 2000};
  timer_schedule(t, &delay);
  timer_schedule(t, &delay);  // moved, not doubled
  // Each pass waits for the driver; stop once the callback ran.
  for (int pass = 0; pass < 100 && fired_ == 0; ++pass)
    vek_libevent_run_event_loop(vek_libevent_get_base(), 1);
  EXPECT_EQ(fired_, 1);
  EXPECT_EQ(t->pending, nullptr);
  timer_free(t);
}

TEST_F(TimersTest, CallbacksAndDisabling) {
  vek_timer_t *t = timer_new(count_cb, &fired_);
  timer_cb_fn_t cb = nullptr;
  void *arg = nullptr;
  timer_get_cb(t, &cb, &arg);
  EXPECT_EQ(cb, count_cb);
  EXPECT_EQ(arg, &fired_);
  int other = 0;
  timer_set_cb(t, count_cb, &other);
  // Either output pointer may be null when the caller wants just the other value.
  timer_get_cb(t, nullptr, &arg);
  EXPECT_EQ(arg, &other);

  const timeval now = {0, 0};
  timer_schedule(t, &now);
  timer_disable(t);
  // Disabling an idle timer is allowed and changes nothing.
  timer_disable(t);
  vek_libevent_run_event_loop(vek_libevent_get_base(), 1);
  EXPECT_EQ(other, 0);
  timer_free(t);
}

TEST_F(TimersTest, SecondInitialisationIsABug) {
  const uint64_t bugs = vek_bug_get_count();
  // SetUp has already initialised the driver, so this call is the second; it is reported through
  // the bug counter and the test carries on.
  timers_initialize();
  EXPECT_GT(vek_bug_get_count(), bugs);
}

// Timers outlive the driver: shutdown detaches them but does not free them, so their owner can
// still disable and free them afterwards.
TEST_F(TimersTest, ShutdownLeavesPendingTimersIdle) {
  vek_timer_t *t = timer_new(count_cb, &fired_);
  const timeval hour = {3600, 0};
  timer_schedule(t, &hour);
  EXPECT_NE(t->pending, nullptr);
  timers_shutdown();
  EXPECT_EQ(t->pending, nullptr);
  timer_disable(t);  // touches no wheel
  timer_free(t);
  timers_initialize();  // for TearDown
}

}  // namespace
