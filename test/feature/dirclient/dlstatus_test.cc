// Download schedules on a controllable clock: the initial delays, the
// randomized backoff bounds, saturation, the counters' limits and the
// impossible mark, with the debug lines that describe each step.
#include "feature/dirclient/dlstatus.h"

#include <gtest/gtest.h>

#include <climits>

#include "feature/dirclient/dlstatus_internal.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

// The clock all tests in the fixture share. SetUp points dlstatus_wallclock at fake_clock and puts
// this back to 1000000, so each test starts at the same second. Many calls below pass their own
// now instead, such as 5000 or 2000.
time_t fake_now = 1000000;
time_t fake_clock() { return fake_now; }

struct DownloadStatus : testing::Test {
  void SetUp() override {
    // Saved before the hook is replaced, so that TearDown can restore it; in the other order
    // fake_clock itself would be saved and would stay installed.
    old_clock = dlstatus_wallclock;
    dlstatus_wallclock = fake_clock;
    fake_now = 1000000;
  }
  void TearDown() override { dlstatus_wallclock = old_clock; }
  // Starts from an all-zero record, so next_attempt_at is 0 until a reset or a count sets it.
  // Tests that need a set starting time call download_status_reset themselves.
  static download_status_t record(download_schedule_increment_t inc) {
    download_status_t dls{};
    dls.schedule = DL_SCHED_GENERIC;
    dls.increment_on = inc;
    return dls;
  }
  time_t (*old_clock)(void) = nullptr;
  scoped_options options;
};

TEST_F(DownloadStatus, FreshRecordIsResetAndReadyWithNoDelay) {
  download_status_t dls = record(DL_SCHED_INCREMENT_FAILURE);
  // Asking whether an untouched record is ready also resets it: next_attempt_at goes from 0 to the
  // fake clock plus a delay of zero.
  EXPECT_TRUE(download_status_is_ready(&dls, fake_now));
  EXPECT_EQ(fake_now, dls.next_attempt_at);

  options.get()->TestingClientDownloadInitialDelay = 30;
  // A second record is needed because the first already has its attempt time stored, worked out
  // under the old delay.
  download_status_t later = record(DL_SCHED_INCREMENT_FAILURE);
  EXPECT_EQ(fake_now + 30, download_status_get_next_attempt_at(&later));
  EXPECT_EQ(0, later.next_attempt_at);  // asked, not stored
  // The boundary is inclusive: 1000029 is too early, 1000030 is ready.
  EXPECT_FALSE(download_status_is_ready(&later, fake_now + 29));
  EXPECT_TRUE(download_status_is_ready(&later, fake_now + 30));
}

TEST_F(DownloadStatus, FirstFailureWaitsTheFloor) {
  struct row {
    const char *name;
    int initial_delay;
    // Seconds from now to the next attempt. TIME_MAX - 5000 marks the row that gives up, since now
    // is 5000 below.
    time_t wait;
    const char *line;
  } rows[] = {
      {"no initial delay waits one second", 0, 1,
       "cert failed 1 time(s); I'll try again in 1 seconds."},
      {"initial delay six", 6, 6,
       "cert failed 1 time(s); I'll try again in 6 seconds."},
      {"largest delay gives up", INT_MAX, TIME_MAX - 5000,
       "cert failed 1 time(s); Giving up for a while."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    options.get()->TestingClientDownloadInitialDelay = r.initial_delay;
    download_status_t dls = record(DL_SCHED_INCREMENT_FAILURE);
    download_status_reset(&dls);
    log_capture logs;
    const time_t now = 5000;
    const time_t next =
        download_status_increment_failure(&dls, 404, "cert", 0, now);
    // The largest delay is not simply added: 5000 + 2147483647 would fit a 64-bit time_t, yet the
    // result must be TIME_MAX.
    EXPECT_EQ(r.wait == TIME_MAX - 5000 ? TIME_MAX : now + r.wait, next);
    EXPECT_EQ(next, dls.next_attempt_at);
    EXPECT_TRUE(logs.has(LOG_DEBUG, r.line)) << logs.dump();
  }
}

TEST_F(DownloadStatus, EachDelayWithinFloorAndThreeTimesThePrevious) {
  // Floor 0 covers the minimum of one second, floor 4 a configured minimum above it.
  for (int floor : {0, 4}) {
    SCOPED_TRACE(floor);
    options.get()->TestingClientDownloadInitialDelay = floor;
    download_status_t dls = record(DL_SCHED_INCREMENT_FAILURE);
    download_status_reset(&dls);
    int previous = 0;
    for (int i = 0; i < 40; ++i) {
      // The clock moves one second a round, so each delay is measured from the now given to that
      // same call.
      const time_t now = 100000 + i;
      download_status_increment_failure(&dls, 503, nullptr, 0, now);
      const int delay = int(dls.next_attempt_at - now);
      const int low = floor > 1 ? floor : 1;
      EXPECT_GE(delay, low);
      if (previous) {
        // 715827882 times three is 2147483646, one below INT_MAX, so from there on the bound is
        // INT_MAX instead of the product.
        const long high = previous < 715827882 ? 3L * previous : INT_MAX;
        // The upper bound is exclusive: after a delay of 1 the next is 1 or 2, and after 4 it is 4
        // to 11.
        EXPECT_LT(delay, high > low ? high : low + 1);
      } else {
        // With no previous delay nothing is random yet, so the first wait is exactly the floor.
        EXPECT_EQ(low, delay);
      }
      EXPECT_EQ(delay, dls.last_delay_used);
      EXPECT_EQ(dls.n_failures, dls.last_backoff_position);
      previous = delay;
    }
  }
}

TEST_F(DownloadStatus, HugePreviousDelayIsBoundedAndNeverOverflows) {
  download_status_t dls = record(DL_SCHED_INCREMENT_FAILURE);
  download_status_reset(&dls);
  // Builds by hand the state after one failure, because real failures would reach so large a delay
  // only by chance. Counter and backoff position agree, so the next failure takes one step from
  // 715827882.
  dls.n_failures = 1;
  dls.last_backoff_position = 1;
  dls.last_delay_used = 715827882;
  // Ten seconds are left, so a longer delay must be clamped to TIME_MAX rather than wrap around.
  const time_t near_end = TIME_MAX - 10;
  EXPECT_EQ(TIME_MAX,
            download_status_increment_failure(&dls, 0, nullptr, 0, near_end));
  EXPECT_GE(dls.last_delay_used, 1);
  EXPECT_LT(dls.last_delay_used, INT_MAX);
}

TEST_F(DownloadStatus, CountersStopAndImpossibleSticks) {
  download_status_t dls = record(DL_SCHED_INCREMENT_FAILURE);
  for (int i = 0; i < 300; ++i)
    download_status_increment_failure(&dls, 0, nullptr, 0, 1000);
  // 300 failures stop at 254, because 255 is the impossible mark. On a failure-based schedule a
  // failure counts as an attempt too, so both counters get there.
  EXPECT_EQ(254, download_status_get_n_failures(&dls));
  EXPECT_EQ(254, download_status_get_n_attempts(&dls));

  download_status_mark_impossible(&dls);
  // The whole record is compared with this copy, since a reset must change nothing once the mark
  // is set.
  const download_status_t marked = dls;
  download_status_reset(&dls);
  EXPECT_EQ(0, memcmp(&marked, &dls, sizeof(dls)));
  download_status_increment_failure(&dls, 0, nullptr, 0, 1000);
  EXPECT_EQ(255, download_status_get_n_failures(&dls));
  // Still ready once its time has come: the owner decides what it means.
  EXPECT_TRUE(download_status_is_ready(&dls, TIME_MAX));
}

TEST_F(DownloadStatus, WrongKindOfCountOnEachSchedule) {
  download_status_t by_failure = record(DL_SCHED_INCREMENT_FAILURE);
  download_status_reset(&by_failure);
  {
    log_capture logs;
    // The wrong kind of count is refused: it warns, returns TIME_MAX and leaves n_attempts at 0.
    EXPECT_EQ(TIME_MAX,
              download_status_increment_attempt(&by_failure, "md", 2000));
    EXPECT_TRUE(logs.has(LOG_WARN, "Tried to launch an attempt-based "
                                   "connection on a failure-based schedule."));
    EXPECT_EQ(0, by_failure.n_attempts);
  }
  download_status_t by_attempt = record(DL_SCHED_INCREMENT_ATTEMPT);
  download_status_reset(&by_attempt);
  const time_t before = by_attempt.next_attempt_at;
  {
    log_capture logs;
    // A failure on an attempt-based schedule is still counted, but the attempt time stays as it
    // was, because only attempts move it.
    EXPECT_EQ(TIME_MAX, download_status_increment_failure(&by_attempt, 0,
                                                          "md", 0, 2000));
    EXPECT_EQ(1, by_attempt.n_failures);
    EXPECT_EQ(before, by_attempt.next_attempt_at);
    EXPECT_TRUE(logs.has(LOG_DEBUG, "md failed 1 time(s); I'll try again "
                                    "concurrently."))
        << logs.dump();
  }
  {
    log_capture logs;
    // The first attempt waits the one-second floor, 2000 + 1; the failure counted above doesn't
    // lengthen it.
    EXPECT_EQ(2001, download_status_increment_attempt(&by_attempt, "md",
                                                      2000));
    EXPECT_TRUE(logs.has(LOG_DEBUG,
                         "md attempted 1 time(s); I'll try again in 1 "
                         "seconds."))
        << logs.dump();
  }
}

TEST_F(DownloadStatus, BackoffAheadOfCounterIsRepaired) {
  download_status_t dls = record(DL_SCHED_INCREMENT_FAILURE);
  download_status_reset(&dls);
  // Position 9 is ahead of a counter that the next failure only brings to 1, so the stored 5000
  // can't be built on.
  dls.last_backoff_position = 9;
  dls.last_delay_used = 5000;
  log_capture logs;
  download_status_increment_failure(&dls, 0, nullptr, 0, 3000);
  EXPECT_EQ(1, dls.last_backoff_position);
  EXPECT_EQ(1, dls.last_delay_used);  // recomputed from the floor
  EXPECT_TRUE(logs.has("last_backoff_position > position")) << logs.dump();

  // Reported once per process; repaired every time.
  log_capture again;
  dls.last_backoff_position = 200;
  download_status_increment_failure(&dls, 0, nullptr, 0, 3000);
  EXPECT_EQ(2, dls.last_backoff_position);
  EXPECT_FALSE(again.has("last_backoff_position > position"));
}

TEST_F(DownloadStatus, ConsensusScheduleWantsAuthorityDelay) {
  download_status_t dls{};
  dls.schedule = DL_SCHED_CONSENSUS;
  dls.want_authority = DL_WANT_AUTHORITY;
  // A client without a consensus, with no fallbacks beyond the
  // authorities: the authority-only bootstrap delay.
  options.get()->ClientBootstrapConsensusAuthorityOnlyDownloadInitialDelay =
      7;
  // Only the authority-only option was set to 7, so getting 7 back shows which delay was chosen.
  EXPECT_EQ(7, find_dl_min_delay(&dls));
}

}  // namespace
