// The counts of an accounting period: the rules, the soft and hard limits,
// the copy in the state file, the wake time and a moved AccountingStart.
#include <cstdint>
#include <string>

#include "accounting_env.h"
#include "app/config/or_state_st.h"
#include "app/config/statefile.h"
#include "lib/confmgt/confmgt.h"
#include "support/log_capture.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

using AccountingCounts = AccountingEnv;

// Asks the controller's accounting question and returns the answer as a string. An unknown key
// gives result 0 with no answer, which shows here as "(none)". The answer belongs to the caller,
// hence the free.
std::string answer(const char *key) {
  char *a = nullptr;
  const char *err = nullptr;
  EXPECT_EQ(getinfo_helper_accounting(nullptr, key, &a, &err), 0);
  std::string out = a ? a : "(none)";
  vek_free(a);
  return out;
}

// The answer to bytes-left is a pair, what may still be read and what may still be written. Under
// the sum rule both halves share one remainder: 100 - (10 + 70) = 20. Under the max rule each
// direction has its own, 90 and 30, although the usage counted is the larger value, 70.
TEST_F(AccountingCounts, RulesAndBytesLeft) {
  struct row {
    const char *name;
    int rule;
    uint64_t read, written, used;
    const char *left;
  } rows[] = {
      {"in: 10 of 100 read", ACCT_RULE_IN, 10, 0, 10, "90 100"},
      {"in ignores writes", ACCT_RULE_IN, 10, 70, 10, "90 100"},
      {"out", ACCT_RULE_OUT, 10, 70, 70, "100 30"},
      {"sum counts both, twice", ACCT_RULE_SUM, 10, 70, 80, "20 20"},
      {"max takes the larger", ACCT_RULE_MAX, 10, 70, 70, "90 30"},
      {"over the quota floors at 0", ACCT_RULE_SUM, 90, 70, 160, "0 0"},
  };
  // The quota is 100 bytes. With 160 used, an unsigned 100 - 160 would wrap to a huge number, so
  // the last row checks for the floor.
  options()->AccountingMax = 100;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    options()->AccountingRule_ = r.rule;
    vars().bytes_read_in_interval = r.read;
    vars().bytes_written_in_interval = r.written;
    EXPECT_EQ(get_accounting_bytes(), r.used);
    EXPECT_EQ(answer("accounting/bytes-left"), r.left);
    EXPECT_EQ(answer("accounting/bytes"),
              std::to_string(r.read) + " " + std::to_string(r.written));
  }
  EXPECT_EQ(answer("accounting/enabled"), "1");
  EXPECT_EQ(answer("accounting/no-such-key"), "(none)");
}

// The limit is the latest of three candidates: 95% of the quota, 500 MiB below it, and three hours
// of expected use below it. For 1 GiB, 95% is 1020054732.8, cut to 1020054732. With 100 KiB a
// minute, 180 minutes take 18432000 bytes, which leaves 1055309824, and that is later. With 10 MiB
// a minute they would take 1800 MiB, more than the quota itself, so that candidate must drop out
// instead of wrapping.
TEST_F(AccountingCounts, SoftLimits) {
  struct row {
    const char *name;
    uint64_t max, expected_per_minute, soft;
  } rows[] = {
      {"100 GiB: 500 MiB below, above 95%", 100 * GiB, 0, 100 * GiB - 500 * MiB},
      {"1 GiB: 95%", GiB, 0, 1020054732},
      {"three expected hours when that comes later", GiB, 100 * 1024,
       GiB - 100 * 1024 * 180},
      {"three hours ignored when they come earlier", GiB, 10 * MiB,
       1020054732},
      {"a huge quota", uint64_t(1) << 62, 1, (uint64_t(1) << 62) - 180},
      {"no quota", 0, 0, 0},
  };
  // In the row with 2^62, doubles just below the quota are 512 apart, so the distance of 180
  // survives only if the subtraction is done on integers.
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    options()->AccountingMax = r.max;
    vars().expected_usage = r.expected_per_minute;
    EXPECT_EQ(accounting_soft_limit(), r.soft);
  }
  options()->AccountingMax = GiB;
  vars().expected_usage = 0;
  options()->AccountingRule_ = ACCT_RULE_MAX;
  // One byte below the limit, then exactly on it: both limits count as reached on equality.
  // Nothing is written in this test, so the max rule looks at the bytes read.
  vars().bytes_read_in_interval = 1020054731;
  EXPECT_FALSE(accounting_soft_limit_reached());
  vars().bytes_read_in_interval = 1020054732;
  EXPECT_TRUE(accounting_soft_limit_reached());
  EXPECT_FALSE(accounting_hard_limit_reached());
  vars().bytes_read_in_interval = GiB;
  EXPECT_TRUE(accounting_hard_limit_reached());
}

// The third argument is the time since the last call. Only 0 and 9 add to the active seconds; 10
// and -5 are taken for clock jumps. The bytes count in every call: 100 + 1 + 1 + 1 = 103 read and
// 200 + 2 + 2 + 2 = 206 written.
TEST_F(AccountingCounts, ActiveSecondsSkipClockJumps) {
  accounting_add_bytes(100, 200, 0);
  accounting_add_bytes(1, 2, 9);
  accounting_add_bytes(1, 2, 10);
  accounting_add_bytes(1, 2, -5);
  EXPECT_EQ(vars().seconds_active, 9u);
  EXPECT_EQ(vars().bytes_read_in_interval, 103u);
  EXPECT_EQ(vars().bytes_written_in_interval, 206u);
}

// Owns one state object with its default values. Creation, defaults and release all go through the
// same manager, and the holder must not be copied, as both copies would free the same state.
struct state_holder {
  state_holder() {
    state = static_cast<or_state_t *>(config_new(get_state_mgr()));
    config_init(get_state_mgr(), state);
  }
  ~state_holder() { config_free(get_state_mgr(), state); }
  or_state_t *state;
};

TEST_F(AccountingCounts, StateRoundTrip) {
  state_holder h;
  vars().interval_start = midnight;
  // The state holds byte counts rounded up to whole KiB: 1 becomes 1024, while 2048 is a multiple
  // already and stays. After reloading, the count is therefore 1024, not 1.
  vars().bytes_read_in_interval = 1;
  vars().bytes_written_in_interval = 2048;
  vars().seconds_active = 77;
  vars().expected_usage = 5000;
  vars().soft_limit_hit_at = noon;
  vars().bytes_at_soft_limit = 4096;
  vars().seconds_to_reach_soft_limit = 70;
  ASSERT_EQ(accounting_record_bandwidth_usage(noon, h.state), 0);
  EXPECT_EQ(h.state->AccountingBytesReadInInterval, 1024u);
  EXPECT_EQ(h.state->AccountingBytesWrittenInInterval, 2048u);

  // Clears the live values, so that what is checked next can only have come from the state.
  hibernate_reset_for_testing();
  accounting_read_state(h.state);
  EXPECT_EQ(vars().interval_start, midnight);
  EXPECT_EQ(vars().bytes_read_in_interval, 1024u);
  EXPECT_EQ(vars().bytes_written_in_interval, 2048u);
  EXPECT_EQ(vars().seconds_active, 77u);
  EXPECT_EQ(vars().expected_usage, 5000u);
  EXPECT_EQ(vars().soft_limit_hit_at, noon);
  EXPECT_EQ(vars().bytes_at_soft_limit, 4096u);
  EXPECT_EQ(vars().seconds_to_reach_soft_limit, 70u);

  // Soft-limit values from before the period belong to an older one.
  h.state->AccountingSoftLimitHitAt = midnight - 1;
  // The hit time now lies one second before the period's start. All three soft-limit values must
  // go together, as the bytes and seconds mean nothing without their time.
  accounting_read_state(h.state);
  EXPECT_EQ(vars().soft_limit_hit_at, 0);
  EXPECT_EQ(vars().bytes_at_soft_limit, 0u);
  EXPECT_EQ(vars().seconds_to_reach_soft_limit, 0u);
}

TEST_F(AccountingCounts, NewPeriodWithoutHistoryWakesAtItsStart) {
  options()->AccountingMax = GiB;
  set_start("day 00:00");
  log_capture logs;
  // The reset left no period, so this call starts the one holding noon. With no expected usage
  // there is nothing from which to delay the wake time, so it equals the start.
  configure_accounting(noon);
  EXPECT_EQ(vars().interval_start, midnight);
  EXPECT_EQ(vars().interval_end, midnight + 86400);
  EXPECT_EQ(vars().interval_wake, midnight);
  EXPECT_EQ(accounting_get_interval_length(), 86400);
  EXPECT_EQ(accounting_get_end_time(), midnight + 86400);
  EXPECT_TRUE(logs.has("We have no prior estimate for bandwidth"));
}

// The wake time depends only on the period and the identity, so a
// restart in the same period keeps it.
TEST_F(AccountingCounts, WakeTimeIsFixedPerPeriod) {
  options()->AccountingMax = 100 * MiB;
  set_start("day 00:00");
  // Imitates a restart: the reset drops everything, then the two values that the wake time needs
  // are put back as if read from the state.
  auto wake_after_start = [&](time_t now) {
    hibernate_reset_for_testing();
    vars().interval_start = midnight;
    vars().expected_usage = 100 * 1024;  // 1024 minutes for the quota
    configure_accounting(now);
    return vars().interval_wake;
  };
  const time_t wake = wake_after_start(noon);
  EXPECT_GE(wake, midnight);
  // 100 MiB at 100 KiB a minute lasts 1024 minutes, or 61440 seconds. The latest wake time that
  // still lets the quota be used up is thus 24960 seconds after midnight, at 06:56.
  EXPECT_LE(wake, midnight + 86400 - 1024 * 60);
  EXPECT_EQ(wake_after_start(noon + 3600), wake);
  EXPECT_EQ(wake_after_start(midnight + 5), wake);
}

TEST_F(AccountingCounts, HugeQuotaOverTinyUseWakesAtOnce) {
  options()->AccountingMax = uint64_t(1) << 62;
  set_start("day 00:00");
  vars().interval_start = midnight;
  // At one byte a minute the quota would last 2^62 minutes, and that number times 60 doesn't fit
  // in 64 bits. Since the use fills far more than the day, there is no room for a delay.
  vars().expected_usage = 1;
  configure_accounting(noon);
  EXPECT_EQ(vars().interval_wake, midnight);
}

// The move is the start of the period that holds now under the new setting, minus the saved start,
// as a share of a period. At noon with 06:00 it is 6 / 24 = 25%. One second before noon with
// 12:00, the period began at noon the day before, which gives -50%. At 20:00 with 18:00 it is 75%,
// too much to keep the counts.
TEST_F(AccountingCounts, MovedStartTime) {
  struct row {
    const char *name, *start;
    time_t now;
    bool kept;
    const char *log;
    int log_severity;
  } rows[] = {
      {"a quarter of a day keeps the period", "day 06:00", noon, true,
       "Accounting interval moved by 25.00%; that's fine.", LOG_INFO},
      {"half a day back keeps it", "day 12:00", noon - 1, true,
       "Accounting interval moved by -50.00%; that's fine.", LOG_INFO},
      {"a whole period starts quietly", "day 00:00", midnight + 86400 + 60,
       false, "Accounting interval elapsed; starting a new one", LOG_INFO},
      {"three quarters is a mismatch", "day 18:00", noon + 8 * 3600, false,
       "Mismatched accounting interval: moved by 75.00%. Starting a fresh "
       "one.",
       LOG_WARN},
  };
  options()->AccountingMax = GiB;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    hibernate_reset_for_testing();
    // The old setting has to be in force before the counts are filled in, and the new one only
    // after them, as when the option changes during a period.
    set_start("day 00:00");
    vars().interval_start = midnight;
    vars().bytes_read_in_interval = 12345;
    set_start(r.start);
    log_capture logs;
    configure_accounting(r.now);
    const captured_log_t *line = logs.find(r.log);
    // Stops the test before the severity is read through a null pointer.
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->severity, r.log_severity);
    if (r.kept) {
      EXPECT_EQ(vars().interval_start, midnight);
      EXPECT_EQ(vars().bytes_read_in_interval, 12345u);
      // A kept period has its old start but the end of the new schedule. In the first row it runs
      // from midnight to 06:00 the next day, 30 hours.
      EXPECT_EQ(vars().interval_end, start_of_accounting_period_after(r.now));
    } else {
      EXPECT_EQ(vars().interval_start,
                start_of_accounting_period_containing(r.now));
      EXPECT_EQ(vars().bytes_read_in_interval, 0u);
    }
  }
}

// The next period expects the rate seen up to the soft limit, else the
// rate while active, capped by the relayed bandwidth.
TEST_F(AccountingCounts, ExpectedUsageOfTheNextPeriod) {
  // In the first row 360000 bytes in 60 minutes give 6000 a minute; the active rate is 36000 / 60
  // = 600. The edges differ: a soft limit hit at exactly 1800 seconds is not used, but 1800 active
  // seconds are enough, and 1799 give 0. The cap is 100 bytes a second times 60. A rate of 0 sets
  // no cap.
  struct row {
    const char *name;
    time_t soft_after;
    uint64_t at_soft;
    uint32_t active;
    uint64_t read, rate, expected;
  } rows[] = {
      {"bytes per minute up to the soft limit", 3600, 6000 * 60, 0, 0, 0,
       6000},
      {"a soft limit within 30 minutes is not enough", 1800, 60000, 3600,
       3600 * 10, 0, 600},
      {"the active rate", 0, 0, 3600, 3600 * 10, 0, 600},
      {"too little activity", 0, 0, 1799, 10000, 0, 0},
      {"capped by RelayBandwidthRate per minute", 0, 0, 60 * 30, 1ull << 40,
       100, 6000},
  };
  options()->AccountingMax = GiB;
  set_start("day 00:00");
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    hibernate_reset_for_testing();
    options()->RelayBandwidthRate = r.rate;
    // The period lies a day back, so configure_accounting at noon has to close it, and closing it
    // is what works out the expectation from these counts.
    vars().interval_start = midnight - 86400;
    vars().soft_limit_hit_at = r.soft_after ? vars().interval_start +
                                                  r.soft_after
                                            : 0;
    vars().bytes_at_soft_limit = r.at_soft;
    vars().seconds_active = r.active;
    vars().bytes_read_in_interval = r.read;
    configure_accounting(noon);
    EXPECT_EQ(vars().interval_start, midnight);
    EXPECT_EQ(vars().expected_usage, r.expected);
  }
}

}  // namespace
