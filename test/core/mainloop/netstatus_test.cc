// Network participation saved to and restored from the main loop's block
// of the state file, with the dormancy options deciding the "auto" case.
#include <gtest/gtest.h>

#include <memory>

#include "app/config/or_options_st.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_state.h"
#include "core/mainloop/mainloop_sys.h"
#include "core/mainloop/netstatus.h"
#include "feature/hibernate/hibernate.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

// A fixed time makes the minute arithmetic exact. Participation and activity time outlive a test,
// so the tests set them before relying on them.
constexpr time_t NOW = 1700000000;

// The tables fill this by position, so the field order matters: {0, 1, 0, 1} means dormant on
// first start with the timeout enabled. Empty braces leave only the timeout on.
struct options_t {
  int disable_network = 0;
  int dormant_on_first_startup = 0;
  int dormant_canceled_by_startup = 0;
  int dormant_timeout_enabled = 1;
};

void set_options(const options_t &o) {
  // Built without options_init, so only the four fields below carry chosen values.
  auto options = std::make_unique<or_options_t>();
  options->DisableNetwork = o.disable_network;
  options->DormantOnFirstStartup = o.dormant_on_first_startup;
  options->DormantCanceledByStartup = o.dormant_canceled_by_startup;
  options->DormantTimeoutEnabled = o.dormant_timeout_enabled;
  netstatus_set_options(options.get());
}

mainloop_state_t block(int dormant, int minutes) {
  mainloop_state_t state{};
  // The state hooks check this number, and a block without it ends the process.
  state.magic = MAINLOOP_STATE_MAGIC;
  // Takes 1 for dormant, 0 for awake and -1 when nothing has been saved yet, as on a first start.
  state.Dormant = dormant;
  state.MinutesSinceUserActivity = minutes;
  return state;
}

TEST(NetStatus, FlushWritesDormancyAndWholeMinutes) {
  set_network_participation(true);
  // 1859 seconds idle divided by 60 gives 30, and the remaining 59 seconds are dropped.
  reset_user_activity(NOW - 30 * 60 - 59);
  mainloop_state_t state = block(-1, 0);
  netstatus_flush_to_state(&state, NOW);
  EXPECT_EQ(0, state.Dormant);
  EXPECT_EQ(30, state.MinutesSinceUserActivity);

  set_network_participation(false);
  netstatus_flush_to_state(&state, NOW);
  EXPECT_EQ(1, state.Dormant);
  // A dormant process saves 0 minutes, although the last activity is still half an hour old.
  EXPECT_EQ(0, state.MinutesSinceUserActivity);

  // Activity "in the future" (a clock step back) counts as none passed.
  set_network_participation(true);
  reset_user_activity(NOW + 100);
  netstatus_flush_to_state(&state, NOW);
  EXPECT_EQ(0, state.MinutesSinceUserActivity);
}

TEST(NetStatus, LoadRestoresParticipationAndActivity) {
  struct row_t {
    const char *name;
    options_t options;
    int dormant, minutes;
    bool participating;
    time_t last_activity;
  };
  // Minutes turn back into a time: 30 saved gives NOW - 1800. Two rows wake from a saved dormant
  // state, but a cancel by start-up counts as activity now, while a disabled timeout leaves the
  // time at 0.
  const row_t rows[] = {
      {"awake, 30 minutes idle", {}, 0, 30, true, NOW - 1800},
      {"dormant", {}, 1, 0, false, 0},
      {"first start", {}, -1, 0, true, NOW},
      {"first start dormant", {0, 1, 0, 1}, -1, 0, false, 0},
      {"dormancy canceled by start-up", {0, 0, 1, 1}, 1, 0, true, NOW},
      {"dormancy timeout disabled", {0, 0, 0, 0}, 1, 0, true, 0},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    set_options(row.options);
    // Starts from the opposite value, so a load that changed nothing would fail.
    set_network_participation(!row.participating);
    const mainloop_state_t state = block(row.dormant, row.minutes);
    netstatus_load_from_state(&state, NOW);
    EXPECT_EQ(row.participating, is_participating_on_network());
    EXPECT_EQ(row.last_activity, get_last_user_activity_time());
  }
}

TEST(NetStatus, RoundTripThroughTheBlock) {
  set_options({});
  set_network_participation(true);
  // Uses the real clock because the hooks take no time argument.
  reset_user_activity(time(nullptr) - 7 * 60);
  mainloop_state_t state = block(-1, 0);
  ASSERT_EQ(0, sys_mainloop.flush_state(&state));
  // Wipes the live values, so what is checked below can only have come from the block.
  set_network_participation(false);
  reset_user_activity(0);
  ASSERT_EQ(0, sys_mainloop.set_state(&state));
  EXPECT_TRUE(is_participating_on_network());
  // The hooks use the current time: seven minutes before it, give or take
  // the seconds that passed in between.
  EXPECT_NEAR(double(time(nullptr) - 7 * 60),
              double(get_last_user_activity_time()), 5.0);
}

TEST(NetStatus, UserActivityWakesADormantProcess) {
  log_capture logs;
  set_network_participation(false);
  reset_user_activity(NOW - 10);
  // Even a stale time wakes the process, but the later known activity time is not moved back.
  note_user_activity(NOW - 20);  // older than what we know: kept
  EXPECT_TRUE(is_participating_on_network());
  EXPECT_EQ(NOW - 10, get_last_user_activity_time());
  EXPECT_TRUE(logs.has_message(LOG_NOTICE, "Vek is no longer dormant."));
  note_user_activity(NOW);
  EXPECT_EQ(NOW, get_last_user_activity_time());
  // The second call finds the process awake, so the notice is not repeated.
  EXPECT_EQ(1, logs.count("no longer dormant"));
}

TEST(NetStatus, NetworkDisabledFollowsTheOptions) {
  scoped_options installed;
  // Until the first hibernation decision the process counts as
  // hibernating: no network use yet.
  accounting_free_all();
  set_options({});
  EXPECT_TRUE(net_is_disabled());
  EXPECT_FALSE(net_is_completely_disabled());
  // Makes the first decision. Before it, the network is disabled but not completely, since only
  // DisableNetwork gives the latter.
  consider_hibernation(NOW);
  set_options({1, 0, 0, 1});
  EXPECT_TRUE(net_is_disabled());
  EXPECT_TRUE(net_is_completely_disabled());
  set_options({});
  EXPECT_FALSE(net_is_disabled());
  EXPECT_FALSE(net_is_completely_disabled());
  // Drops the decision again, so that it does not carry over into later tests.
  accounting_free_all();
}

TEST(NetStatusDeathTest, BlockWithWrongMagicIsFatal) {
  mainloop_state_t state = block(0, 0);
  state.magic = 0x12345678;
  // The statement runs in a child process, so the parent survives. Errors are sent to stderr
  // because that is where the death test looks for the text.
  EXPECT_DEATH(with_errors_on_stderr([&] { sys_mainloop.set_state(&state); }),
               "MAINLOOP_STATE_MAGIC");
}

}  // namespace
