// The hibernation state machine on a faked clock: every transition, the
// interrupt's shutdown, and the controller's view of the state.
#include <string>

#include "accounting_env.h"
#include "support/log_capture.h"

namespace {

constexpr uint64_t QUOTA = 100ull << 20;  // 100 MiB: soft limit at 95%

// The base SetUp runs first, because it resets the module and checks the relay's keys before the
// options are touched. Each test then feeds consider_hibernation with its own times and counts.
struct Hibernation : AccountingEnv {
  void SetUp() override {
    AccountingEnv::SetUp();
    options()->AccountingMax = QUOTA;
    set_start("day 00:00");
    options()->ShutdownWaitLength = 30;
  }
  // A period that began at midnight, waking at WAKE, with USED bytes.
  void period(time_t wake, uint64_t used) {
    // Writes the period straight into the module. The end lies after the times used in most
    // decisions, so they work with these values instead of starting a new period and clearing the
    // counts.
    vars().interval_start = midnight;
    vars().interval_end = midnight + 86400;
    vars().interval_wake = wake;
    vars().bytes_read_in_interval = used;
  }
  // What a controller is told about the state. It is checked next to the predicates because the
  // two can differ, as in the start-up state.
  std::string hibernating() {
    char *a = nullptr;
    const char *err = nullptr;
    getinfo_helper_accounting(nullptr, "accounting/hibernating", &a, &err);
    std::string out = a ? a : "";
    vek_free(a);
    return out;
  }
  // 95% of 100 MiB is 99614720 bytes. This is the limit in force because 500 MiB below such a
  // small quota isn't possible, and no expected usage is set.
  static constexpr uint64_t SOFT = uint64_t(QUOTA * 0.95);
};

TEST_F(Hibernation, StartsHibernatingUntilTheFirstDecision) {
  // Before the first decision the relay counts as hibernating, though not fully, while the
  // controller already hears "awake". Leaving this state isn't a wake-up, so the message about a
  // period's end must not appear.
  EXPECT_TRUE(we_are_hibernating());
  EXPECT_FALSE(we_are_fully_hibernating());
  EXPECT_EQ(hibernating(), "awake");
  log_capture logs;
  period(midnight, 0);
  consider_hibernation(noon);
  EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_AWAKE);
  EXPECT_FALSE(we_are_hibernating());
  EXPECT_FALSE(logs.has("Hibernation period ended"));
}

TEST_F(Hibernation, StartTransitions) {
  struct row {
    const char *name;
    bool accounting;
    time_t wake;
    uint64_t used;
    hibernate_state_t to;
    const char *notice;  // null: none expected
  } rows[] = {
      {"no accounting: awake", false, 0, 0, HIBERNATE_STATE_AWAKE, nullptr},
      {"before the wake time: dormant", true, noon + 3600, 0,
       HIBERNATE_STATE_DORMANT,
       "Commencing hibernation. We will wake up at 2026-12-17 13:00:00 "
       "local time."},
      {"at the soft limit: soft", true, midnight, SOFT,
       HIBERNATE_STATE_LOWBANDWIDTH,
       "Bandwidth soft limit reached; commencing hibernation. No new "
       "connections will be accepted"},
      {"at the hard limit: dormant", true, midnight, QUOTA,
       HIBERNATE_STATE_DORMANT,
       "Going dormant. Blowing away remaining connections."},
  };
  // Every row starts again from the reset state, because a decision depends on the state before
  // it. A quota of 0 turns accounting off, and then the wake time and the counts don't matter.
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    hibernate_reset_for_testing();
    options()->AccountingMax = r.accounting ? QUOTA : 0;
    period(r.wake, r.used);
    log_capture logs;
    consider_hibernation(noon);
    EXPECT_EQ(hibernate_get_state(), r.to);
    if (r.notice) {
      EXPECT_TRUE(logs.has(r.notice));
    }
    // Leaving the start-up state records no soft-limit values.
    EXPECT_EQ(vars().soft_limit_hit_at, 0);
  }
}

TEST_F(Hibernation, AwakeToSoftRecordsTheSoftLimit) {
  period(midnight, 0);
  // The relay has to be awake first: only the step from awake to soft records when and at how many
  // bytes the limit was hit. Going soft straight from start-up records nothing.
  consider_hibernation(noon);
  ASSERT_EQ(hibernate_get_state(), HIBERNATE_STATE_AWAKE);
  vars().seconds_active = 4000;
  vars().bytes_read_in_interval = SOFT + 10;
  consider_hibernation(noon + 1);
  EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_LOWBANDWIDTH);
  EXPECT_EQ(hibernating(), "soft");
  EXPECT_TRUE(we_are_hibernating());
  EXPECT_FALSE(we_are_fully_hibernating());
  EXPECT_EQ(vars().soft_limit_hit_at, noon + 1);
  EXPECT_EQ(vars().bytes_at_soft_limit, SOFT + 10);
  // Copies the active seconds of that moment, not the wall-clock time since midnight.
  EXPECT_EQ(vars().seconds_to_reach_soft_limit, 4000u);
  EXPECT_EQ(hibernate_get_end_time(), midnight + 86400);

  // Below the hard limit it stays soft; at it, dormant until the period
  // ends.
  consider_hibernation(noon + 2);
  EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_LOWBANDWIDTH);
  // Raises the use to exactly the quota, which counts as reached.
  vars().bytes_read_in_interval = QUOTA;
  consider_hibernation(noon + 3);
  EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_DORMANT);
  EXPECT_EQ(hibernating(), "hard");
  EXPECT_TRUE(we_are_fully_hibernating());
  EXPECT_EQ(hibernate_get_end_time(), midnight + 86400);
  // The wake time of midnight has long passed, yet the relay stays dormant, as the quota of this
  // period is still used up.
  consider_hibernation(noon + 4);
  EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_DORMANT);
}

TEST_F(Hibernation, SoftWakesWhenAccountingIsTurnedOff) {
  period(midnight, SOFT);
  consider_hibernation(noon);
  ASSERT_EQ(hibernate_get_state(), HIBERNATE_STATE_LOWBANDWIDTH);
  // The bytes used stay at the soft limit, so the wake-up below can only come from accounting
  // being off.
  options()->AccountingMax = 0;
  log_capture logs;
  consider_hibernation(noon + 1);
  EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_AWAKE);
  EXPECT_TRUE(logs.has("Hibernation period ended. Resuming normal activity."));
}

TEST_F(Hibernation, DormantWakesAtTheWakeTime) {
  period(noon + 3600, 0);
  consider_hibernation(noon);
  ASSERT_EQ(hibernate_get_state(), HIBERNATE_STATE_DORMANT);
  // A relay waiting for its wake time reports that time as the end, not the end of the period as
  // it does after using up its quota.
  EXPECT_EQ(hibernate_get_end_time(), noon + 3600);
  // One second early it must still sleep; the wake time itself, an hour after noon, is enough to
  // wake it.
  consider_hibernation(noon + 3599);
  EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_DORMANT);
  log_capture logs;
  consider_hibernation(noon + 3600);
  EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_AWAKE);
  EXPECT_EQ(hibernate_get_end_time(), 0);
  EXPECT_TRUE(logs.has("Hibernation period ended. Resuming normal activity."));
}

// At the period's end a dormant relay starts the next period; it wakes
// when the new wake time has passed, and stays dormant otherwise.
TEST_F(Hibernation, DormantAtTheQuotaWakesInTheNextPeriod) {
  period(midnight, QUOTA);
  consider_hibernation(noon);
  ASSERT_EQ(hibernate_get_state(), HIBERNATE_STATE_DORMANT);
  // Ten seconds into the next day the old period is over, so a new one starts with its counts at
  // 0. No active seconds were recorded, so there is no estimate to delay the wake time, which is
  // the new midnight and has already passed.
  consider_hibernation(midnight + 86400 + 10);
  EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_AWAKE);
  EXPECT_EQ(vars().interval_start, midnight + 86400);
  EXPECT_EQ(vars().bytes_read_in_interval, 0u);
}

TEST_F(Hibernation, InterruptWhileAwakeWaitsThenSecondExits) {
  period(midnight, 0);
  consider_hibernation(noon);
  log_capture logs;
  // The 30 seconds in the message come from ShutdownWaitLength, set in SetUp. The first interrupt
  // only enters the exiting state and leaves the event loop running; the second asks the loop to
  // stop.
  hibernate_begin_shutdown();
  EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_EXITING);
  EXPECT_TRUE(we_are_shutting_down());
  EXPECT_EQ(hibernating(), "exiting");
  EXPECT_TRUE(logs.has("Interrupt: we have stopped accepting new "
                       "connections, and will shut down in 30 seconds. "
                       "Interrupt again to exit now."));
  EXPECT_FALSE(vek_event_loop_shutdown_is_pending());
  hibernate_begin_shutdown();
  EXPECT_TRUE(logs.has("SIGINT received a second time; exiting now."));
  EXPECT_TRUE(vek_event_loop_shutdown_is_pending());
}

TEST_F(Hibernation, InterruptWhileHibernatingExitsAtOnce) {
  // In the soft state no wait is needed, so one interrupt is enough to ask for the exit.
  period(midnight, SOFT);
  consider_hibernation(noon);
  ASSERT_EQ(hibernate_get_state(), HIBERNATE_STATE_LOWBANDWIDTH);
  log_capture logs;
  hibernate_begin_shutdown();
  EXPECT_TRUE(logs.has("SIGINT received while hibernating; exiting now."));
  EXPECT_TRUE(vek_event_loop_shutdown_is_pending());
}

TEST_F(Hibernation, ExitingPastItsDeadlineExits) {
  period(midnight, 0);
  consider_hibernation(noon);
  hibernate_begin_shutdown();
  // hibernate_begin_shutdown takes no time, so its deadline follows the real clock and not the
  // noon of the fixture. Reading the clock after that call makes sure that the offset below is
  // counted from no earlier than the shutdown's start.
  const time_t now = time(nullptr);
  consider_hibernation(now);
  EXPECT_FALSE(vek_event_loop_shutdown_is_pending());
  log_capture logs;
  // 30 seconds of waiting, 5 of grace for the shutdown event, and 1 to be past both. Only then
  // does the decision itself force the exit; at the start of the wait it must not.
  consider_hibernation(now + 30 + 5 + 1);
  EXPECT_TRUE(logs.has("Mainloop did not catch shutdown event; exiting."));
  EXPECT_TRUE(vek_event_loop_shutdown_is_pending());
}

}  // namespace
