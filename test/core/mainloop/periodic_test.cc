// The periodic-event registry on a real event loop: rescans enable and
// disable records by role and network, a job's result plans its next run
// (-1: again in a second; 0 and ten years: fatal), a disabled record with
// the run-on-disable flag runs exactly once more, and the timer arithmetic
// jobs return. Waits are bounded by the loop's own exit timer.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <ctime>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "core/mainloop/periodic.h"
#include "core/or/circuit/circuituse.h"
#include "lib/evloop/compat_libevent.h"
#include "support/log_capture.h"

namespace {

// What each fake job did and will answer, indexed by the record.
struct fake_job_t {
  int runs = 0;
  int result = 10;
  bool disable_self = false;
};
std::vector<fake_job_t> jobs(4);

periodic_event_item_t records[4];

template <int I>
int fake_callback(time_t, const or_options_t *) {
  ++jobs[I].runs;
  if (jobs[I].disable_self)
    periodic_event_disable(&records[I]);
  return jobs[I].result;
}
constexpr periodic_event_helper_t callbacks[] = {
    fake_callback<0>, fake_callback<1>, fake_callback<2>, fake_callback<3>};
const char *const names[] = {"first", "second", "third", "fourth"};

// Runs the loop for MS milliseconds.
void run_loop_for(int ms) {
  event_base *base = vek_libevent_get_base();
  const timeval delay = {0, ms * 1000};
  vek_libevent_exit_loop_after_delay(base, &delay);
  vek_libevent_run_event_loop(base, 0);
}

struct PeriodicEvents : testing::Test {
  static void SetUpTestSuite() {
    if (!vek_libevent_is_initialized()) {
      vek_libevent_cfg_t cfg{};
      vek_libevent_initialize(&cfg);
    }
    // Every dispatch reads the installed options.
    options_mgr_for_test();
    or_options_t *options = options_new();
    options_init(options);
    or_options_t *previous = options_swap_global(options);
    or_options_free(previous);
  }

  // Registers and connects record I with ROLES and FLAGS.
  periodic_event_item_t *add(int i, uint32_t roles, uint32_t flags = 0) {
    records[i] = periodic_event_row(names[i], callbacks[i], roles, flags);
    jobs[i] = fake_job_t{};
    periodic_events_register(&records[i]);
    periodic_event_connect(&records[i]);
    return &records[i];
  }
  void TearDown() override { periodic_events_disconnect_all(); }

  log_capture logs;
};

TEST_F(PeriodicEvents, RescanEnablesByRoleAndNetwork) {
  struct row_t {
    const char *name;
    uint32_t roles, flags;
    uint32_t process_roles;
    bool net_disabled;
    bool enabled;
  };
  const row_t rows[] = {
      {"shared role", PERIODIC_ROLE_CLIENT | PERIODIC_ROLE_RELAY, 0,
       PERIODIC_ROLE_RELAY, false, true},
      {"no shared role", PERIODIC_ROLE_DIRAUTH, 0,
       PERIODIC_ROLE_CLIENT | PERIODIC_ROLE_ALWAYS, false, false},
      {"needs network, network up", PERIODIC_ROLE_CLIENT,
       PERIODIC_FLAG_NEEDS_NETWORK, PERIODIC_ROLE_CLIENT, false, true},
      {"needs network, network disabled", PERIODIC_ROLE_CLIENT,
       PERIODIC_FLAG_NEEDS_NETWORK, PERIODIC_ROLE_CLIENT, true, false},
      {"network disabled, not needed", PERIODIC_ROLE_CLIENT, 0,
       PERIODIC_ROLE_CLIENT, true, true},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    periodic_event_item_t *item = add(0, row.roles, row.flags);
    periodic_events_rescan_by_roles(row.process_roles, row.net_disabled);
    EXPECT_EQ(row.enabled, item->enabled != 0);
    EXPECT_EQ(row.enabled, logs.has(std::string("Launching periodic event ") +
                                    names[0]));
    periodic_events_disconnect_all();
    logs.clear();
  }
}

TEST_F(PeriodicEvents, UnconnectedRecordsAreLeftOutOfRescans) {
  records[1] = periodic_event_row(names[1], callbacks[1], PERIODIC_ROLE_ALWAYS,
                                  0);
  periodic_events_register(&records[1]);
  periodic_events_rescan_by_roles(PERIODIC_ROLE_ALL, false);
  EXPECT_FALSE(records[1].enabled);
  EXPECT_EQ(&records[1], periodic_events_find("second"));
  EXPECT_EQ(nullptr, periodic_events_find("secon"));

  // Connecting the rest gives it its event; a second registration is a
  // reported bug that changes nothing.
  periodic_events_register(&records[1]);
  EXPECT_TRUE(logs.has("smartlist_contains(the_periodic_events, item)"));
  periodic_events_connect_all();
  EXPECT_NE(nullptr, records[1].ev);
  periodic_events_rescan_by_roles(PERIODIC_ROLE_ALWAYS, false);
  EXPECT_TRUE(records[1].enabled);
  run_loop_for(100);
  EXPECT_EQ(1, jobs[1].runs) << "registered once, runs once";
}

TEST_F(PeriodicEvents, ResultPlansTheNextRun) {
  periodic_event_item_t *retry = add(0, PERIODIC_ROLE_ALWAYS);
  periodic_event_item_t *hourly = add(1, PERIODIC_ROLE_ALWAYS);
  jobs[0].result = -1;
  jobs[1].result = 3600;
  const time_t before = time(nullptr);
  periodic_events_rescan_by_roles(PERIODIC_ROLE_ALWAYS, false);

  // Both run in the first pass; the retrying job again a second later.
  run_loop_for(1500);
  EXPECT_EQ(2, jobs[0].runs);
  EXPECT_EQ(1, jobs[1].runs);
  EXPECT_EQ(0, retry->last_action_time) << "nothing done, no action time";
  EXPECT_GE(hourly->last_action_time, before);
  EXPECT_LE(hourly->last_action_time, time(nullptr));

  // A job that did work waits its turn; rescheduling brings it forward to a
  // second from now.
  jobs[0].result = 5;
  run_loop_for(1100);
  EXPECT_EQ(3, jobs[0].runs);
  EXPECT_EQ(1, jobs[1].runs);
  EXPECT_NE(0, retry->last_action_time);
  periodic_events_reset_all();
  run_loop_for(1100);
  EXPECT_EQ(4, jobs[0].runs);
  EXPECT_EQ(2, jobs[1].runs);
}

TEST_F(PeriodicEvents, OnlyBackwardClockJumpsBringJobsForward) {
  add(0, PERIODIC_ROLE_ALWAYS);
  jobs[0].result = 3600;
  periodic_events_rescan_by_roles(PERIODIC_ROLE_ALWAYS, false);
  run_loop_for(100);
  ASSERT_EQ(1, jobs[0].runs);

  // Forward, the hourly job keeps its turn; backward, every job is due a
  // second later.
  circuit_note_clock_jumped(3600, false);
  run_loop_for(1100);
  EXPECT_EQ(1, jobs[0].runs);
  circuit_note_clock_jumped(-3600, false);
  run_loop_for(1100);
  EXPECT_EQ(2, jobs[0].runs);
}

TEST_F(PeriodicEvents, DisabledEventRunsOnceMoreOnlyWithTheFlag) {
  periodic_event_item_t *final_run =
      add(0, PERIODIC_ROLE_CLIENT, PERIODIC_FLAG_RUN_ON_DISABLE);
  periodic_event_item_t *plain = add(1, PERIODIC_ROLE_CLIENT);
  jobs[0].result = jobs[1].result = -1;
  periodic_events_rescan_by_roles(PERIODIC_ROLE_CLIENT, false);
  run_loop_for(50);
  ASSERT_EQ(1, jobs[0].runs);
  ASSERT_EQ(1, jobs[1].runs);

  // Losing the role: the flagged job runs once more, then neither runs
  // again (its retry result does not reschedule it). Disabling it a second
  // time before its final run adds nothing.
  periodic_events_rescan_by_roles(PERIODIC_ROLE_RELAY, false);
  EXPECT_TRUE(logs.has("Disabling periodic event first"));
  periodic_events_rescan_by_roles(PERIODIC_ROLE_RELAY, false);
  periodic_event_schedule_and_disable(final_run);
  EXPECT_FALSE(final_run->enabled);
  EXPECT_FALSE(plain->enabled);
  run_loop_for(1500);
  EXPECT_EQ(2, jobs[0].runs);
  EXPECT_EQ(1, jobs[1].runs);
}

TEST_F(PeriodicEvents, DisabledJobIsNotRescheduled) {
  // Disabled inside its own run: its retry result plans nothing.
  periodic_event_item_t *inside = add(2, PERIODIC_ROLE_ALWAYS);
  jobs[2].result = -1;
  jobs[2].disable_self = true;
  // Disabled between runs: rescheduling it has no effect.
  periodic_event_item_t *between = add(3, PERIODIC_ROLE_ALWAYS);
  jobs[3].result = -1;
  periodic_event_enable(inside);
  periodic_event_enable(between);
  run_loop_for(50);
  ASSERT_EQ(1, jobs[2].runs);
  ASSERT_EQ(1, jobs[3].runs);
  periodic_event_disable(between);
  periodic_event_reschedule(between);
  periodic_event_reschedule(inside);
  run_loop_for(1200);
  EXPECT_EQ(1, jobs[2].runs);
  EXPECT_EQ(1, jobs[3].runs);
}

using PeriodicEventsDeathTest = PeriodicEvents;

TEST_F(PeriodicEventsDeathTest, ForbiddenResultsAndMisuseAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct row_t {
    const char *name;
    int result;
    const char *message;
  };
  const row_t rows[] = {
      {"zero", 0, "Invalid return value for periodic event from third."},
      {"ten years", 10 * 365 * 86400, "r < MAX_INTERVAL"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_DEATH(with_errors_on_stderr([&] {
                   periodic_event_item_t *item = add(2, PERIODIC_ROLE_ALWAYS);
                   jobs[2].result = row.result;
                   periodic_event_enable(item);
                   run_loop_for(200);
                 }),
                 row.message);
  }
  EXPECT_DEATH(with_errors_on_stderr([&] {
                 periodic_event_item_t *item = add(3, PERIODIC_ROLE_ALWAYS);
                 periodic_event_connect(item);
               }),
               "Initial dispatch should only be done once.");
  EXPECT_DEATH(with_errors_on_stderr([&] {
                 records[3] = periodic_event_row(names[3], callbacks[3],
                                                 PERIODIC_ROLE_ALWAYS, 0);
                 periodic_event_enable(&records[3]);
               }),
               "item->ev");
}

TEST(SafeTimerDiff, ClampsToOneSecondAndThirtyDays) {
  constexpr time_t NOW = 1700000000;
  constexpr int THIRTY_DAYS = 30 * 86400;
  struct row_t {
    const char *name;
    time_t next;
    int expected;
  };
  const row_t rows[] = {
      {"past", NOW - 5000, 1},
      {"now", NOW, 1},
      {"one second ahead", NOW + 1, 1},
      {"an hour ahead", NOW + 3600, 3600},
      {"exactly thirty days", NOW + THIRTY_DAYS, THIRTY_DAYS},
      {"beyond thirty days", NOW + THIRTY_DAYS + 1, THIRTY_DAYS},
      {"far future", NOW + 10 * 365 * 86400L, THIRTY_DAYS},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.expected, safe_timer_diff(NOW, row.next));
  }
}

}  // namespace
