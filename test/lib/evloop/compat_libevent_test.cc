// The event-loop glue on a real event base.
#include "lib/evloop/compat_libevent.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/err/util_bug.h"
#include "support/log_capture.h"

namespace {

class EvloopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const vek_libevent_cfg_t cfg = {2, 0};
    vek_libevent_initialize(&cfg);
    base_ = vek_libevent_get_base();
  }
  void TearDown() override {
    vek_libevent_free_all();
    EXPECT_FALSE(vek_libevent_is_initialized());
  }
  // Runs one pass of the loop that does not wait.
  void run_nonblocking() { event_base_loop(base_, EVLOOP_NONBLOCK); }

  event_base *base_ = nullptr;
  std::vector<std::string> calls_;
};

// Callbacks record their name (the argument is a name: calls_ pair).
struct recorder_t {
  std::vector<std::string> *calls;
  const char *name;
  mainloop_event_t *to_activate;  // may be null
};

void record_cb(mainloop_event_t *, void *arg) {
  auto *r = static_cast<recorder_t *>(arg);
  r->calls->push_back(r->name);
  if (r->to_activate)
    mainloop_event_activate(r->to_activate);
}

TEST_F(EvloopTest, BaseDescribesItself) {
  EXPECT_TRUE(vek_libevent_is_initialized());
  const std::string method = vek_libevent_get_method();
  EXPECT_FALSE(method.empty());
  EXPECT_EQ(method, event_base_get_method(base_));
  EXPECT_STREQ(vek_libevent_get_version_str(), event_get_version());
  EXPECT_TRUE(isdigit(vek_libevent_get_header_version_str()[0]));
}

TEST_F(EvloopTest, ActivatedEventRunsOnceInTheNextPass) {
  recorder_t r = {&calls_, "a", nullptr};
  mainloop_event_t *ev = mainloop_event_new(record_cb, &r);
  mainloop_event_activate(ev);
  mainloop_event_activate(ev);  // still one run
  run_nonblocking();
  run_nonblocking();
  EXPECT_EQ(calls_, std::vector<std::string>{"a"});
  mainloop_event_free(ev);
  EXPECT_EQ(ev, nullptr);
}

TEST_F(EvloopTest, CancelledEventDoesNotRun) {
  recorder_t r = {&calls_, "a", nullptr};
  mainloop_event_t *ev = mainloop_event_new(record_cb, &r);
  mainloop_event_activate(ev);
  mainloop_event_cancel(ev);
  mainloop_event_cancel(nullptr);
  run_nonblocking();
  EXPECT_TRUE(calls_.empty());
  mainloop_event_free(ev);
}

TEST_F(EvloopTest, PostloopEventEndsThePassAfterItsCallback) {
  // A repeating timer keeps the loop busy: only a break returns.
  const timeval hour = {3600, 0};
  periodic_timer_t *keepalive = periodic_timer_new(
      base_, &hour, [](periodic_timer_t *, void *) {}, nullptr);
  recorder_t later = {&calls_, "later", nullptr};
  mainloop_event_t *plain = mainloop_event_new(record_cb, &later);
  recorder_t post = {&calls_, "post", plain};
  mainloop_event_t *postloop = mainloop_event_postloop_new(record_cb, &post);

  mainloop_event_activate(postloop);
  EXPECT_EQ(vek_libevent_run_event_loop(base_, 0), 0);
  // The pass ended after the post-loop callback; what it added runs in the
  // next pass.
  EXPECT_EQ(calls_, std::vector<std::string>{"post"});
  EXPECT_TRUE(event_base_got_break(base_));
  vek_libevent_run_event_loop(base_, 1);
  EXPECT_EQ(calls_, (std::vector<std::string>{"post", "later"}));

  mainloop_event_free(postloop);
  mainloop_event_free(plain);
  periodic_timer_free(keepalive);
}

TEST_F(EvloopTest, ScheduleRunsAfterTheDelay) {
  recorder_t r = {&calls_, "a", nullptr};
  mainloop_event_t *ev = mainloop_event_new(record_cb, &r);
  const timeval ms = {0, 1000};
  EXPECT_EQ(mainloop_event_schedule(ev, &ms), 0);
  EXPECT_EQ(vek_libevent_run_event_loop(base_, 0), 1);  // ran, then idle
  EXPECT_EQ(calls_, std::vector<std::string>{"a"});
  mainloop_event_free(ev);
}

// Timers follow the precise clock. The library's default clock advances in
// whole kernel ticks (4 ms on many systems), so a 2 ms delay ran 2-6 ms
// late at random; on Linux the precise mode keeps a timer descriptor,
// which is what this looks for.
TEST_F(EvloopTest, TimersUseThePreciseClock) {
  namespace fs = std::filesystem;
  int timer_fds = 0;
  for (const fs::directory_entry &entry :
       fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string() == "anon_inode:[timerfd]") ++timer_fds;
  }
  EXPECT_GE(timer_fds, 1);
}

TEST_F(EvloopTest, ScheduleWithoutDelayIsABugAndRunsAtOnce) {
  recorder_t r = {&calls_, "a", nullptr};
  mainloop_event_t *ev = mainloop_event_new(record_cb, &r);
  const uint64_t bugs = vek_bug_get_count();
  EXPECT_EQ(mainloop_event_schedule(ev, nullptr), 0);
  EXPECT_GT(vek_bug_get_count(), bugs);
  run_nonblocking();
  EXPECT_EQ(calls_, std::vector<std::string>{"a"});
  mainloop_event_free(ev);
}

struct tick_counter_t {
  int ticks;
  int stop_at;
};

TEST_F(EvloopTest, PeriodicTimerRepeatsUntilDisabled) {
  tick_counter_t counter = {0, 3};
  const timeval ms = {0, 1000};
  periodic_timer_t *timer = periodic_timer_new(
      base_, &ms,
      [](periodic_timer_t *t, void *arg) {
        auto *c = static_cast<tick_counter_t *>(arg);
        if (++c->ticks == c->stop_at) {
          EXPECT_EQ(periodic_timer_disable(t), 0);
        }
      },
      &counter);
  ASSERT_NE(timer, nullptr);
  periodic_timer_launch(timer, &ms);  // already running: no change
  EXPECT_EQ(vek_libevent_run_event_loop(base_, 0), 1);
  EXPECT_EQ(counter.ticks, 3);
  periodic_timer_launch(timer, &ms);
  counter.stop_at = 4;
  vek_libevent_run_event_loop(base_, 0);
  EXPECT_EQ(counter.ticks, 4);
  periodic_timer_free(timer);
  periodic_timer_free_(nullptr);
}

TEST_F(EvloopTest, ExitAfterCallbackAndAfterDelay) {
  mainloop_event_t *ev = mainloop_event_new(
      [](mainloop_event_t *, void *) {
        vek_libevent_exit_loop_after_callback(vek_libevent_get_base());
      },
      nullptr);
  const timeval hour = {3600, 0};
  periodic_timer_t *keepalive = periodic_timer_new(
      base_, &hour, [](periodic_timer_t *, void *) {}, nullptr);
  mainloop_event_activate(ev);
  EXPECT_EQ(vek_libevent_run_event_loop(base_, 0), 0);
  EXPECT_TRUE(event_base_got_break(base_));

  const timeval ms = {0, 1000};
  vek_libevent_exit_loop_after_delay(base_, &ms);
  EXPECT_EQ(vek_libevent_run_event_loop(base_, 0), 0);
  EXPECT_TRUE(event_base_got_exit(base_));
  periodic_timer_free(keepalive);
  mainloop_event_free(ev);
}

TEST(EvloopRngTest, SeedsTheLibraryGenerator) {
  EXPECT_EQ(vek_init_libevent_rng(), 0);
}

TEST(LibeventLogTest, SeveritiesAndTexts) {
  struct row {
    const char *name;
    int libevent_severity;
    const char *msg;
    int severity;
    const char *text;
  } rows[] = {
      {"debug", EVENT_LOG_DEBUG, "d", LOG_DEBUG, "Message from libevent: d"},
      {"msg", EVENT_LOG_MSG, "m\n", LOG_INFO, "Message from libevent: m"},
      {"warn", EVENT_LOG_WARN, "foo\n", LOG_WARN, "Warning from libevent: foo"},
      {"err", EVENT_LOG_ERR, "e", LOG_ERR, "Error from libevent: e"},
      {"other", 7, "x", LOG_WARN, "Message [7] from libevent: x"},
      {"one newline only", EVENT_LOG_WARN, "two\n\n", LOG_WARN,
       "Warning from libevent: two\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    log_capture lines;
    libevent_logging_callback(r.libevent_severity, r.msg);
    ASSERT_EQ(lines.all().size(), 1u);
    EXPECT_EQ(lines.all()[0].severity, r.severity);
    EXPECT_EQ(lines.all()[0].domain, LD_GENERAL | LD_DEFER_CB);
    EXPECT_TRUE(log_capture::is_message(lines.all()[0].msg, r.text))
        << lines.all()[0].msg;
  }
}

TEST(LibeventLogTest, LongMessagesAreCutAndKeepTheirEnd) {
  log_capture lines;
  const std::string long_msg = std::string(2000, 'a') + "\n";
  libevent_logging_callback(EVENT_LOG_WARN, long_msg.c_str());
  ASSERT_EQ(lines.all().size(), 1u);
  const std::string &text = lines.all()[0].msg;
  EXPECT_NE(text.find("Warning from libevent: aaa"), std::string::npos);
  // At most 1023 characters of the message arrive (the log line may cut
  // further), and no newline from it.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_LE(text.size(), 1023 + strlen("Warning from libevent: "));
}

TEST(LibeventLogTest, SuppressedMessagesAreDropped) {
  log_capture lines;
  suppress_libevent_log_msg("foo");
  libevent_logging_callback(EVENT_LOG_WARN, "a foo b\n");
  libevent_logging_callback(EVENT_LOG_WARN, "bar\n");
  suppress_libevent_log_msg(nullptr);
  libevent_logging_callback(EVENT_LOG_WARN, "foo\n");
  EXPECT_EQ(lines.texts(LOG_WARN),
            (std::vector<std::string>{"Warning from libevent: bar",
                                      "Warning from libevent: foo"}));
}

}  // namespace
