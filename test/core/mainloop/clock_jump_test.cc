// The cached second and what a step of the wall clock means: small
// forward steps are uptime, steps of 20 seconds or more move the last user
// activity along, and long steps that the monotonic clock did not take
// too (or very long ones, or steps back) tell the circuit layer that its
// circuits may be dead.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <optional>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/netstatus.h"
#include "lib/time/compat_time.h"
#include "lib/time/compat_time_internal.h"
#include "lib/wallclock/approx_time.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

constexpr int64_t kNsPerSec = 1000000000;

// The monotonic clocks' reading, moved by the test.
int64_t mono_ns = 1000 * kNsPerSec;

int test_clock(clockid_t, struct timespec *ts) {
  ts->tv_sec = time_t(mono_ns / kNsPerSec);
  ts->tv_nsec = long(mono_ns % kNsPerSec);
  return 0;
}

class ClockJump : public testing::Test {
 protected:
  static void SetUpTestSuite() { options_mgr_for_test(); }
  void SetUp() override {
    options_ = options_new();
    options_init(options_);
    installed_.emplace(options_, scoped_options::owned);
    monotime_set_clock_reader_for_testing(test_clock);
    set_network_participation(true);
    step(1, 1);  // a known starting second
  }
  void TearDown() override {
    monotime_set_clock_reader_for_testing(nullptr);
  }
  // Moves the wall clock by WALL seconds and the monotonic clocks by MONO
  // seconds, then lets the main loop see the new second.
  void step(time_t wall, int64_t mono) {
    wall_ += wall;
    mono_ns += mono * kNsPerSec;
    update_current_time(wall_);
  }

  or_options_t *options_ = nullptr;  // installed: a client by default
  time_t wall_ = 1700000000;

 private:
  std::optional<scoped_options> installed_;
};

TEST_F(ClockJump, StepsOfTheWallClock) {
  struct row_t {
    const char *name;
    bool participating;
    time_t wall, mono;     // the steps of both clocks
    time_t activity_moved;  // how far the last user activity moves
    long uptime_gained;
    const char *report;  // what the circuit layer is told, or null
  };
  const row_t rows[] = {
      {"same second", true, 0, 0, 0, 0, nullptr},
      {"one second", true, 1, 1, 0, 1, nullptr},
      {"19 seconds", true, 19, 19, 0, 19, nullptr},
      {"50 seconds forward", true, 50, 50, 50, 50, nullptr},
      {"50 seconds while dormant", false, 50, 50, 0, 50, nullptr},
      {"50 seconds back", true, -50, 0, -50, 0, nullptr},
      {"99 seconds, clocks apart", true, 99, 0, 99, 99, nullptr},
      {"150 seconds idle", true, 150, 150, 150, 0, nullptr},
      {"150 seconds idle, monotonic 2 s short", true, 150, 148, 150, 0,
       nullptr},
      {"150 seconds, monotonic 3 s short", true, 150, 147, 150, 0,
       "Your system clock just jumped 150 seconds forward; assuming "
       "established circuits no longer work."},
      {"150 seconds suspended", true, 150, 0, 150, 0,
       "Your system clock just jumped 150 seconds forward; assuming "
       "established circuits no longer work."},
      {"an hour idle", true, 3600, 3600, 3600, 0,
       "Vek has been idle for 3600 seconds; assuming established circuits "
       "no longer work."},
      {"100 seconds back", true, -100, 0, -100, 0, nullptr},
      {"101 seconds back", true, -101, 0, -101, 0,
       "Your system clock just jumped 101 seconds backward; assuming "
       "established circuits no longer work."},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    step(1, 1);
    set_network_participation(row.participating);
    constexpr time_t kActivity = 1600000000;
    reset_user_activity(kActivity);
    note_that_we_completed_a_circuit();
    const long uptime = get_uptime();
    log_capture logs;

    step(row.wall, row.mono);

    EXPECT_EQ(wall_, approx_time());
    EXPECT_EQ(kActivity + row.activity_moved, get_last_user_activity_time());
    EXPECT_EQ(uptime + row.uptime_gained, get_uptime());
    if (row.report) {
      EXPECT_TRUE(logs.has_message(LOG_NOTICE, row.report)) << logs.dump();
      EXPECT_FALSE(have_completed_a_circuit());
    } else {
      EXPECT_FALSE(logs.has("assuming established circuits"));
      EXPECT_TRUE(have_completed_a_circuit());
    }
  }
  set_network_participation(true);
}

TEST_F(ClockJump, NoActivityKnownStaysNone) {
  reset_user_activity(0);
  step(500, 0);
  EXPECT_EQ(0, get_last_user_activity_time());
}

TEST_F(ClockJump, ARelayWarnsAndUptimeCanBeReset) {
  options_->ORPort_set = 1;
  log_capture logs;
  step(-200, 0);
  EXPECT_TRUE(logs.has_message(
      LOG_WARN, "Your system clock just jumped 200 seconds backward; "
                "assuming established circuits no longer work."));
  step(5, 5);
  EXPECT_LE(5, get_uptime());
  reset_uptime();
  EXPECT_EQ(0, get_uptime());
}

}  // namespace
